"""The release's own code: where its files are, the PE reader, the ZIP writer, the build record,
the check of a downloaded release against a rebuild, the signature's rules and the install
manifests. The commands in scripts/ run its steps, as python3 scripts/release STEP ARG..."""
