"""scripts/sign-release: signs the release that scripts/package made in a folder, and builds
nothing (see docs/releasing.md).

Of the folder it takes the program, the build record and the unsigned ZIP alone, as data, and checks
them first, each read once into a hidden folder of its own, where they are checked and signed: the
record must be of this checkout's commit and version, unsigned, and name the program and the ZIP,
and the ZIP must be exactly what the program, the commit's own files (COMMITTED) and the record's
time give. Every step it runs is this tree's own. The signed release takes the unsigned one's place
only once signed, so that a signing that fails leaves the folder as it was.
"""

import hashlib
import os
import shutil
import tempfile

from release import archive, buildinfo, layout, messages, password as passwords, sign
from release.messages import fail

def copied(path, target):
    """The file at path, read once, written to target, a path of the stage: its bytes. Every check
    and the signing itself then read the copy, which nothing else writes, and not the folder, where
    another program could put other bytes in its place between a check and the signing."""
    with open(path, "rb") as file:
        data = file.read()
    with open(target, "wb") as out:
        out.write(data)
    return data


def sign_release(directory, settings, password, commit):
    """Signs the unsigned release in directory with the key that settings name; commit, when this
    tree is a checkout, is the one the release must be of."""
    sign.check(settings)
    version = layout.project()["version"]
    zip_name, sha256_name, record_name = layout.outputs(version)
    record, program, zip_path = os.path.join(directory, record_name), layout.program(directory), os.path.join(directory, zip_name)
    if not os.path.isfile(record):
        fail(f"{directory} holds no build record {record_name}: make the release of version {version} with scripts/package")

    # The signed release, laid out as the folder is, in a folder of its own, which mkdtemp makes for
    # this user alone: the record and the program, copied once and checked there, the commit's
    # files, the ZIP they give, unsigned (which must be the folder's) and then signed, and the record.
    stage = tempfile.mkdtemp(prefix=".sign-release.", dir=directory)
    try:
        staged_record = os.path.join(stage, record_name)
        copied(record, staged_record)
        buildinfo.check(staged_record)
        recorded = buildinfo.field(staged_record, "Commit")
        if commit and recorded != commit:
            fail(f"the release in {directory} is of commit {recorded}, but this checkout is at {commit}: sign it from a"
                 " checkout of its commit")
        if buildinfo.field(staged_record, "Version") != version:
            fail(f"the build record in {directory} is not of version {version}")
        if buildinfo.field(staged_record, "Signed") != "no":
            fail(f"the release in {directory} is signed already")
        seconds = int(buildinfo.field(staged_record, "Source-Date-Epoch"))
        os.makedirs(os.path.dirname(layout.signed_program(stage)))
        if not os.path.isfile(program) or \
                hashlib.sha256(copied(program, layout.program(stage))).hexdigest() != buildinfo.checksum(staged_record, layout.PROGRAM):
            fail(f"{program} is not the program that the build record names")
        if not os.path.isfile(zip_path):
            fail(f"{directory} holds no {zip_name}: make the release with scripts/package")
        with open(zip_path, "rb") as file:
            given = file.read()
        if hashlib.sha256(given).hexdigest() != buildinfo.checksum(staged_record, zip_name):
            fail(f"{zip_path} is not the ZIP that the build record names")
        layout.write_committed(stage)
        archive.make(stage, seconds, version)
        with open(os.path.join(stage, zip_name), "rb") as made:
            if made.read() != given:
                fail(f"{zip_path} is not the ZIP that its program and the {' and '.join(layout.COMMITTED)} of commit"
                     f" {recorded} give")
        sign.sign(settings, password, layout.program(stage), layout.signed_program(stage), seconds)
        archive.make(stage, seconds, version)
        buildinfo.signed(stage, version)

        # Signed: the signed files take the unsigned ones' place, the record last, as it names the others.
        signed = os.path.dirname(layout.signed_program(directory))
        shutil.rmtree(signed, ignore_errors=True)
        os.rename(os.path.dirname(layout.signed_program(stage)), signed)
        for file in zip_name, sha256_name, record_name:
            os.replace(os.path.join(stage, file), os.path.join(directory, file))
    finally:
        shutil.rmtree(stage, ignore_errors=True)
    with open(os.path.join(directory, sha256_name), encoding="utf-8") as sums:
        return sums.read()


def main(args, header):
    password = passwords.take()
    given = messages.arguments(header, args, lambda parser: parser.add_argument("dir"))
    settings = sign.taken()
    if not os.path.isdir(given.dir):
        fail(f"there is no folder {given.dir}")
    # In a checkout, the steps are its commit's: lib/isolated.py has refused any file of scripts/
    # that is not as committed.
    commit = layout.commit()
    print(sign_release(os.path.abspath(given.dir), settings, password, commit), end="")
