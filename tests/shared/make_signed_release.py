"""Makes the signed release that the signed-executable tests check: scripts/package with a
throwaway key (see signing.py), into signed-release/ in the build directory. The package, its
release tree (with the unsigned and the signed executable) and the authority's certificate stay;
the key goes with its temporary folder."""

import secrets
import shutil
import tempfile

from processes import script
from signing import SIGNED_RELEASE, SIGNED_RELEASE_CA, make_key

with tempfile.TemporaryDirectory() as scratch:
    password = secrets.token_urlsafe(16)
    key = make_key(scratch, password)
    shutil.rmtree(SIGNED_RELEASE, ignore_errors=True)
    script("package", SIGNED_RELEASE, env={"GLYPHNUM_SIGN_CERT": key.pkcs12, "GLYPHNUM_SIGN_PASSWORD": password})
    shutil.copyfile(key.ca, SIGNED_RELEASE_CA)
