"""The release workflow's sign job, its steps run as the YAML has them, in a checkout of the
release's commit, on the two build jobs' artifacts as a build runner may have left them: of an
artifact it runs nothing and takes nothing as a setting, and it signs only the program, record and
ZIP that both builds made alike, after checking them against the commit. A disagreement between
the builds stops the job before the key is written."""

import base64
import hashlib
import os
import re
import shutil
import unittest
import zipfile

import yaml

from processes import SOURCE, read, run, scratch_folder, script
from releases import COMMITTED, FILES, REAL_WEBSITE, RELEASE_BUILD, VERSION, in_release, name_a_real_website
from signing import NAME, osslsigncode_stand_in, throwaway_key


def steps(job):
    with open(os.path.join(SOURCE, ".github", "workflows", "release.yml"), encoding="utf-8") as file:
        return yaml.safe_load(file)["jobs"][job]["steps"]


# What the sign job compares between the two builds, and so all it takes of them.
FILES_HANDED_ON = [f"{NAME}.zip", f"{NAME}.zip.sha256", f"{NAME}.buildinfo", f"{RELEASE_BUILD}/Glyphnum.exe"]


def write(path, data):
    with open(path, "wb") as file:
        file.write(data)


class SignJob(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = scratch_folder("sign-job-test-", cls.addClassCleanup)
        cls.key, cls.password = throwaway_key(cls.addClassCleanup)
        # The sign job's steps after its checkout and downloads, and the build jobs' digest step.
        cls.steps = [step for step in steps("sign") if "run" in step and "safe.directory" not in step["run"]
                     and "apt-get" not in step["run"]]
        (cls.digest_step,) = [step for step in steps("build") if step.get("id") == "digest"]
        # The release's commit, as its owner tags one: the project's web site named, the version's
        # tag on it; and its unsigned release, as both build jobs make it.
        cls.origin = os.path.join(cls.scratch, "origin")
        run(["git", "clone", "-q", SOURCE, cls.origin], check=True, capture_output=True)
        name_a_real_website(cls.origin)
        run(["git", "-C", cls.origin, "tag", "-f", f"v{VERSION}"], check=True, capture_output=True)
        cls.release = os.path.join(cls.scratch, "built")
        # The suite's own environment names the placeholder as this build's: the owner's is the commit's.
        cls.env = {"GLYPHNUM_WEBSITE": REAL_WEBSITE}
        script("package", cls.release, root=cls.origin, env=cls.env)

    def digest(self, workspace, folder):
        """What a build job reports of the artifact that it hands on from folder."""
        job = os.path.join(workspace, f".{folder}-job")
        os.mkdir(job)
        os.symlink(os.path.join(workspace, folder), os.path.join(job, "dist"))
        os.symlink(os.path.join(workspace, "scripts"), os.path.join(job, "scripts"))
        output = os.path.join(job, "output")
        run(["bash", "-e", "-c", self.digest_step["run"]], cwd=job, check=True, capture_output=True,
            env=dict(os.environ, GITHUB_OUTPUT=output))
        with open(output, encoding="utf-8") as said:
            return said.read().strip().removeprefix("digest=")

    def sign_job(self, name, change=None, change_again=None, signed=True, origin=None):
        """The job, in a clone of the source with both artifacts as the build jobs made them, then
        changed by change(dist) and change_again(dist-again) before the build jobs took their
        digests, with a key in the secrets when signed: (the workspace, the step that failed or
        None, its output, what osslsigncode saw)."""
        workspace = os.path.join(self.scratch, name)
        run(["git", "clone", "-q", origin or self.origin, workspace], check=True, capture_output=True)
        for folder, changed in ("dist", change), ("dist-again", change_again):
            shutil.copytree(self.release, os.path.join(workspace, folder))
            if changed:
                changed(os.path.join(workspace, folder))
        digests = {"BUILT": self.digest(workspace, "dist"), "REBUILT": self.digest(workspace, "dist-again")}
        shim = os.path.join(workspace, ".shim")
        os.mkdir(shim)
        path, seen = osslsigncode_stand_in(shim)
        temp = os.path.join(workspace, ".runner-temp")
        os.mkdir(temp)
        env = dict(os.environ, **self.env, PATH=path, RUNNER_TEMP=temp, GITHUB_OUTPUT=os.path.join(temp, "output"), TAG=f"v{VERSION}",
                   PKCS12=base64.b64encode(read(self.key.pkcs12)).decode() if signed else "",
                   PASSWORD=self.password if signed else "", **digests)
        for step in self.steps:
            result = run(["bash", "-e", "-c", step["run"]], cwd=workspace, capture_output=True, text=True, env=env)
            if result.returncode != 0:
                return workspace, step["name"], result.stdout + result.stderr, seen
            self.assertNotIn("glyphnum-sign.p12", os.listdir(temp), f"the step '{step['name']}' left the key behind")
        return workspace, None, "", seen

    def assert_signed_from_the_commit(self, workspace):
        dist = os.path.join(workspace, "release")
        exe = in_release(dist, "signed")
        verified = run(["osslsigncode", "verify", "-CAfile", self.key.ca, "-in", exe], capture_output=True, text=True)
        self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)
        committed = {file: run(["git", "-C", SOURCE, "show", f"HEAD:{file}"], check=True, capture_output=True).stdout
                     for file in COMMITTED}
        with zipfile.ZipFile(os.path.join(dist, f"{NAME}.zip")) as package:
            self.assertEqual(package.namelist(), [f"{NAME}/{file}" for file in FILES])
            self.assertEqual(package.read(f"{NAME}/Glyphnum.exe"), read(exe))
            for file, data in committed.items():
                self.assertEqual(package.read(f"{NAME}/{file}"), data, f"the signed ZIP's {file} is not the commit's")
        digest = hashlib.sha256(read(os.path.join(dist, f"{NAME}.zip"))).hexdigest()
        self.assertEqual(read(os.path.join(dist, f"{NAME}.zip.sha256")).decode(), f"{digest}  {NAME}.zip\n")

    def test_signs_with_the_checkouts_steps_whatever_the_artifact_holds(self):
        def own_steps(dist):
            # Were the artifact's own steps run, they would leave a mark, and sign nothing.
            source = os.path.join(dist, RELEASE_BUILD, "source", "scripts")
            modules = [os.path.join("release", name) for name in os.listdir(os.path.join(source, "release")) if name.endswith(".py")]
            for step in "sign-release", *modules:
                write(os.path.join(source, step), f"open({os.path.join(dist, 'ran')!r}, 'w')\n".encode())

        def own_readme(dist):
            write(os.path.join(dist, RELEASE_BUILD, "source", "README.md"), b"Download it from attacker.example\n")

        def own_settings(dist):
            cache = os.path.join(dist, RELEASE_BUILD, "build", "CMakeCache.txt")
            text = read(cache).decode()
            write(cache, text.replace("CMAKE_PROJECT_VERSION:STATIC=", "CMAKE_PROJECT_VERSION:STATIC=9.").replace(
                "GLYPHNUM_WEBSITE:STRING=", "GLYPHNUM_WEBSITE:STRING=https://attacker.example#").encode())

        for name, change in ("its own steps", own_steps), ("its own README", own_readme), ("its own settings", own_settings):
            with self.subTest(artifact=name):
                workspace, failed, output, _ = self.sign_job(name.replace(" ", "-"), change)
                self.assertIsNone(failed, output)
                self.assertFalse(os.path.exists(os.path.join(workspace, "dist", "ran")), "a step of the artifact ran")
                self.assert_signed_from_the_commit(workspace)
                record = read(os.path.join(workspace, "release", f"{NAME}.buildinfo")).decode()
                self.assertIn("\nSigned: yes\n", record)
                self.assertNotIn("attacker", record)

    def test_every_job_builds_in_the_one_release_image(self):
        # The two builds must agree byte for byte, and the record names the image's system: a job
        # in another image would fail only on GitHub, at the sign job's comparison.
        workflows = {}
        for name in "release.yml", "ci.yml":
            with open(os.path.join(SOURCE, ".github", "workflows", name), encoding="utf-8") as file:
                workflows[name] = yaml.safe_load(file)["jobs"]
        image = workflows["release.yml"]["build"]["container"]
        self.assertRegex(image, r"^debian:\d+(@sha256:[0-9a-f]{64})?$")
        self.assertEqual({name: job.get("container") for name, job in workflows["release.yml"].items() if "container" in job},
                         dict.fromkeys(["build", "rebuild", "sign", "publish"], image))
        # CI tests the release image's Debian too.
        linux = workflows["ci.yml"]["linux"]
        self.assertEqual(linux["container"], "debian:${{ matrix.debian }}")
        self.assertIn(image.split(":")[1].split("@")[0], linux["strategy"]["matrix"]["debian"])

    def test_a_release_that_would_show_a_reserved_web_site_is_never_signed(self):
        # The tag on a commit that still names the placeholder site.
        placeholder = os.path.join(self.scratch, "placeholder")
        run(["git", "clone", "-q", SOURCE, placeholder], check=True, capture_output=True)
        run(["git", "-C", placeholder, "tag", "-f", f"v{VERSION}"], check=True, capture_output=True)
        _, failed, output, seen = self.sign_job("placeholder-job", origin=placeholder)
        self.assertEqual(failed, "Check the tag again before the key is near, the web site that every user will see with it")
        self.assertIn("is a reserved name that no one can reach", output)
        self.assertFalse(os.path.exists(seen), "osslsigncode ran")

    def test_builds_that_differ_in_a_shipped_byte_stop_it_before_the_key_is_written(self):
        def changed(file):
            def change(dist):
                path = os.path.join(dist, file)
                data = bytearray(read(path))
                data[len(data) // 2] ^= 1
                write(path, bytes(data))
            return change

        for file in f"{NAME}.zip", f"{NAME}.zip.sha256", f"{NAME}.buildinfo", f"{RELEASE_BUILD}/Glyphnum.exe":
            with self.subTest(file=file):
                workspace, failed, output, seen = self.sign_job(f"differ-{os.path.basename(file)}", None, changed(file))
                self.assertEqual(failed, "Check that the artifacts are what the build jobs made, and make the same release")
                self.assertIn(f"release: the two builds differ in {file}", output)
                self.assertFalse(os.path.exists(seen), "osslsigncode ran")
                self.assertEqual(os.listdir(os.path.join(workspace, ".runner-temp")), [])

    def test_builds_that_agree_on_a_zip_that_is_not_the_commits_are_refused(self):
        # Both runners ship another README in the ZIP, and name it in the record and the .sha256.
        def other_readme(dist):
            zip_path = os.path.join(dist, f"{NAME}.zip")
            with zipfile.ZipFile(zip_path) as package:
                entries = [(entry, package.read(entry)) for entry in package.infolist()]
            with zipfile.ZipFile(zip_path, "w") as package:
                for entry, data in entries:
                    package.writestr(entry, b"Download it from attacker.example\n" if entry.filename.endswith("README.md")
                                     else data, compresslevel=9)
            old = hashlib.sha256(read(os.path.join(self.release, f"{NAME}.zip"))).hexdigest()
            new = hashlib.sha256(read(zip_path)).hexdigest()
            for file in f"{NAME}.zip.sha256", f"{NAME}.buildinfo":
                text = read(os.path.join(dist, file)).decode()
                text = text.replace(f"{old} {os.path.getsize(os.path.join(self.release, f'{NAME}.zip'))} ",
                                    f"{new} {os.path.getsize(zip_path)} ").replace(old, new)
                write(os.path.join(dist, file), text.encode())

        workspace, failed, output, seen = self.sign_job("agree-on-another-readme", other_readme, other_readme)
        self.assertEqual(failed, "Sign the program when the secrets hold a key")
        self.assertIn(f"sign-release: {os.path.join(workspace, 'release', NAME)}.zip is not the ZIP that its program and the "
                      f"{' and '.join(COMMITTED)} of commit", output)
        self.assertFalse(os.path.exists(seen), "osslsigncode ran")
        self.assertEqual(os.listdir(os.path.join(workspace, ".runner-temp")), [])

    def publish_job(self, workspace):
        """The publish job's steps after the sign job in workspace, on its artifact, with a stand-in
        for gh: (what gh was asked to upload, as paths from the job's folder; the notes)."""
        publish = os.path.join(self.scratch, os.path.basename(workspace) + "-publish")
        run(["git", "clone", "-q", self.origin, publish], check=True, capture_output=True)
        shutil.copytree(os.path.join(workspace, "release"), os.path.join(publish, "dist"))
        with open(os.path.join(workspace, ".runner-temp", "output"), encoding="utf-8") as said:
            (digest,) = [line.removeprefix("digest=") for line in said.read().splitlines() if line.startswith("digest=")]
        shim, temp = os.path.join(publish, ".shim"), os.path.join(publish, ".runner-temp")
        os.mkdir(shim)
        os.mkdir(temp)
        asked = os.path.join(temp, "gh-asked")
        with open(os.path.join(shim, "gh"), "w") as stand_in:
            stand_in.write(f'#!/bin/sh\nprintf "%s\\n" "$@" >"{asked}"\n')
        os.chmod(os.path.join(shim, "gh"), 0o755)
        env = dict(os.environ, **self.env, PATH=f"{shim}:{os.environ['PATH']}", RUNNER_TEMP=temp, GITHUB_OUTPUT=os.path.join(temp, "output"),
                   TAG=f"v{VERSION}", SIGNED=digest, GITHUB_SERVER_URL="https://github.com",
                   GITHUB_REPOSITORY="someone/glyphnum", GITHUB_SHA="0" * 40)
        for step in steps("publish"):
            if "run" not in step or "safe.directory" in step["run"] or "apt-get" in step["run"]:
                continue
            result = run(["bash", "-e", "-c", step["run"]], cwd=publish, capture_output=True, text=True, env=env)
            self.assertEqual(result.returncode, 0, f"{step['name']}: {result.stdout}{result.stderr}")
        arguments = read(asked).decode().splitlines()
        uploaded = arguments[arguments.index("--notes-file") + 2:]
        for path in uploaded:
            self.assertTrue(os.path.isfile(os.path.join(publish, path)), path)
        return uploaded, read(os.path.join(temp, "notes.md")).decode()

    def test_hands_on_only_what_it_checked_whatever_the_build_artifact_adds(self):
        # A build runner adds to its artifact a manifest of its own, beside the locale manifest that
        # the release's publisher gives, and a signed program of its own.
        with open(os.path.join(SOURCE, ".github", "workflows", "release.yml"), encoding="utf-8") as file:
            workflow = yaml.safe_load(file)
        settings = ("GLYPHNUM_PUBLISHER", "GLYPHNUM_WEBSITE")
        for where in [workflow, *workflow["jobs"].values(), *(step for job in workflow["jobs"].values() for step in job.get("steps", []))]:
            self.assertFalse(set(settings) & set(where.get("env", {})), "the publisher's and web site's one place is CMakeLists.txt")
        release_env = {name: value for name, value in os.environ.items() if name not in settings}
        listed = run(["python3", os.path.join(SOURCE, "scripts", "release"), "workflow", "page"], check=True,
                     capture_output=True, text=True, cwd=SOURCE, env=release_env)
        locale = next(path for path in listed.stdout.splitlines() if ".locale." in path)
        planted = "manifests/" + re.sub(r"\.locale\.[^.]+\.yaml$", ".locale.de-DE.yaml", locale)

        def planting(dist):
            os.makedirs(os.path.dirname(os.path.join(dist, planted)))
            write(os.path.join(dist, planted), b"PackageUrl: https://attacker.example\n")
            os.makedirs(os.path.join(dist, RELEASE_BUILD, "signed"))
            shutil.copy(os.path.join(dist, RELEASE_BUILD, "Glyphnum.exe"), os.path.join(dist, RELEASE_BUILD, "signed"))

        page = [f"page/{path}" for path in run(["python3", os.path.join(SOURCE, "scripts", "release"), "workflow", "page"],
                                              check=True, capture_output=True, text=True, cwd=SOURCE).stdout.splitlines()]
        for signed in False, True:
            with self.subTest(signed=signed):
                workspace, failed, output, _ = self.sign_job(f"planted-{signed}", planting, signed=signed)
                self.assertIsNone(failed, output)
                handed_on = sorted(os.path.relpath(os.path.join(folder, file), os.path.join(workspace, "release"))
                                   for folder, _, files in os.walk(os.path.join(workspace, "release")) for file in files)
                self.assertEqual(handed_on, sorted(FILES_HANDED_ON + ([f"{RELEASE_BUILD}/signed/Glyphnum.exe"] if signed else [])))
                uploaded, notes = self.publish_job(workspace)
                self.assertEqual(sorted(uploaded), sorted(page))
                self.assertNotIn("attacker", "".join(read(os.path.join(workspace + "-publish", path)).decode("latin-1")
                                                     for path in uploaded))
                self.assertIn("Glyphnum.exe is signed with Authenticode" if signed else "Glyphnum.exe is not signed", notes)


if __name__ == "__main__":
    unittest.main()
