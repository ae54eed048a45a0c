"""The release's own code, one module for each job (docs/building.md, "Layout", says each):
the commands package, signrelease, verify, tag, notes and manifests; handover, source, buildroot
and compare, where a release is built and compared; trust, key and password, its signature, its
key and the key's secret; buildinfo, archive, layout, tree and workflow, its record, its ZIP, its
files' names, its commit and what the workflow asks; pe, the PE reader; and messages."""
