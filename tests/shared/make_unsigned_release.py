"""Makes the unsigned release that the release suites share, once a run: scripts/package with no
key, into unsigned-release/ in the build directory. A suite that signs it, packages over it or
changes it works on a copy of its own (signing.unsigned_copy), so that it stays as scripts/package
made it."""

import shutil

from processes import script
from signing import UNSIGNED_RELEASE

shutil.rmtree(UNSIGNED_RELEASE, ignore_errors=True)
script("package", UNSIGNED_RELEASE)
