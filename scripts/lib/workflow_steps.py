"""Writes each bash step of the workflows to a script of its own, for shellcheck.

    python3 scripts/lib/workflow_steps.py DIR WORKFLOW...

Every `run:` of a step whose shell is bash (the default on Linux runners, and named as bash) goes
to DIR/<workflow>.<job>.<step number>.sh, after a bash shebang and with each ${{ }} expression
replaced by a plain word, as GitHub fills it in before the shell sees it. Prints the scripts' paths.
"""

import os
import re
import sys

import yaml


def main(out, *workflows):
    for workflow in workflows:
        with open(workflow, encoding="utf-8") as file:
            jobs = yaml.safe_load(file).get("jobs", {})
        for job_name, job in jobs.items():
            default = job.get("defaults", {}).get("run", {}).get("shell", "bash")
            on_windows = "windows" in str(job.get("runs-on", ""))
            for number, step in enumerate(job.get("steps", []), 1):
                shell = step.get("shell", default if not on_windows else "pwsh")
                if "run" not in step or not shell.startswith("bash"):
                    continue
                path = os.path.join(out, f"{os.path.basename(workflow)}.{job_name}.{number}.sh")
                with open(path, "w", encoding="utf-8") as script:
                    script.write("#!/bin/bash\n" + re.sub(r"\$\{\{.*?\}\}", "expression", step["run"]))
                print(path)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit("usage: python3 scripts/lib/workflow_steps.py DIR WORKFLOW...")
    main(*sys.argv[1:])
