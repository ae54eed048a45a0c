"""The release's own code, one module for each thing it does: the commands package, signrelease,
verify, tag (check-tag and release-notes) and manifests; source, internal and buildroot, where a
release is built; layout, where a release's files are; archive, its ZIP; buildinfo, its build
record; sign and password, the signing key and its secret; signature, the rules a signature must
keep; pe, the PE reader; and messages."""
