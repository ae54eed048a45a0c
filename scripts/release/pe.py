"""The few parts of a 32-bit PE file that the release's steps read (the tests read the rest of
its headers themselves, tests/shared/headers.py).

    python3 scripts/release pe checksum IN OUT    IN copied to OUT, with its checksum filled in
    python3 scripts/release pe imports EXE        what EXE imports, "dll function" a line, sorted
    python3 scripts/release pe sections EXE       EXE's headers and sections: bytes used, and in the file

lld leaves the checksum 0, and has no option to write it; GNU ld writes it. Every signing tool fills
it in, and osslsigncode does so again when it takes a signature off: a release that carries its
checksum from the start is what a signature taken off gives back, byte for byte.
"""

import struct
import sys

# Not Debian's python3-pefile: it reads a file as far as it can and keeps its faults as warnings
# (PE.get_warnings()), where a downloaded release must be refused at its first fault, by name.

IMAGE_DIRECTORY_ENTRY_IMPORT = 1
IMAGE_DIRECTORY_ENTRY_SECURITY = 4
WIN_CERT_REVISION_2_0 = 0x0200
WIN_CERT_TYPE_PKCS_SIGNED_DATA = 0x0002


class PortableExecutable:
    """A 32-bit PE file's headers, read from its bytes. ValueError: it is none, or it ends inside
    its headers."""

    def __init__(self, data):
        self.data = data
        try:
            pe = struct.unpack_from("<I", data, 0x3C)[0]
            if data[pe : pe + 4] != b"PE\0\0":
                raise ValueError("not a PE file")
            (sections,) = struct.unpack_from("<H", data, pe + 6)
            (optional_size,) = struct.unpack_from("<H", data, pe + 20)
            optional = pe + 24
            (magic,) = struct.unpack_from("<H", data, optional)
            if magic != 0x10B:
                raise ValueError("not a 32-bit PE file")
            self.checksum_offset = optional + 64
            (self.checksum,) = struct.unpack_from("<I", data, self.checksum_offset)
            self.directories = [struct.unpack_from("<II", data, optional + 96 + 8 * i) for i in range(16)]
            table = optional + optional_size
            self.headers_end = table + 40 * sections  # the PE headers, up to the end of the section table
            self.sections = []
            for i in range(sections):
                name, virtual_size, address, raw_size, raw_offset = struct.unpack_from("<8sIIII", data, table + 40 * i)
                self.sections.append((name.rstrip(b"\0").decode(), virtual_size, address, raw_size, raw_offset))
        except struct.error:
            raise ValueError("it ends inside its headers") from None

    def directory_offset(self, index):
        """Where in the file the data directory's entry of this index (its address and size) is."""
        return self.checksum_offset + 32 + 8 * index

    def unsigned_size(self):
        """The file's size without its Authenticode signature, which only ever comes at its end."""
        offset, size = self.directories[IMAGE_DIRECTORY_ENTRY_SECURITY]
        return offset if size else len(self.data)

    def signed(self):
        """Whether the file carries a certificate table: an Authenticode signature, or what claims to be one."""
        return self.directories[IMAGE_DIRECTORY_ENTRY_SECURITY][1] != 0

    def signature(self):
        """The Authenticode signature alone, as its DER encoding has it: the PKCS#7 signed data at
        the head of the certificate table, without the padding or anything else that the table may
        hold after it. ValueError: the file has none that can be read."""
        offset, size = self.directories[IMAGE_DIRECTORY_ENTRY_SECURITY]
        if size == 0:
            raise ValueError("the file carries no signature")
        table = self.data[offset : offset + size]
        if len(table) < 10 or offset + size != len(self.data):
            raise ValueError("the certificate table does not end the file")
        length, revision, kind = struct.unpack_from("<IHH", table)
        if (revision, kind) != (WIN_CERT_REVISION_2_0, WIN_CERT_TYPE_PKCS_SIGNED_DATA) or table[8] != 0x30:
            raise ValueError("the certificate table holds no PKCS#7 signature")
        der = der_length(table[8:])
        if der is None or 8 + der > min(length, size):
            raise ValueError("the signature runs past the certificate table")
        return table[8 : 8 + der]

    def with_signature(self, signature):
        """The file's bytes with this DER signature attached as signing tools attach one: the file
        padded to 8 bytes, then one certificate table, itself padded to 8 bytes with zeros, which
        the security directory names, and the checksum computed anew."""
        if self.directories[IMAGE_DIRECTORY_ENTRY_SECURITY][1] != 0:
            raise ValueError("the file is signed already")
        offset = len(self.data) + -len(self.data) % 8
        image = bytearray(self.data.ljust(offset, b"\0"))
        padding = -(8 + len(signature)) % 8
        length = 8 + len(signature) + padding
        image += struct.pack("<IHH", length, WIN_CERT_REVISION_2_0, WIN_CERT_TYPE_PKCS_SIGNED_DATA)
        image += signature + b"\0" * padding
        struct.pack_into("<II", image, self.directory_offset(IMAGE_DIRECTORY_ENTRY_SECURITY), offset, length)
        struct.pack_into("<I", image, self.checksum_offset, PortableExecutable(bytes(image)).computed_checksum())
        return bytes(image)

    def computed_checksum(self):
        """The checksum the file should carry: its 16-bit words added with their carries folded back
        in, the checksum field itself counted as 0, plus the file's length."""
        image = bytearray(self.data)
        struct.pack_into("<I", image, self.checksum_offset, 0)
        total = 0
        for (word,) in struct.iter_unpack("<H", image + b"\0" * (len(image) % 2)):
            total += word
            total = (total & 0xFFFF) + (total >> 16)
        return total + len(image)

    def offset(self, rva):
        for _, virtual_size, address, raw_size, raw_offset in self.sections:
            if address <= rva < address + max(virtual_size, raw_size):
                return raw_offset + rva - address
        raise ValueError(f"address {rva:#x} is in no section")

    def string(self, rva):
        start = self.offset(rva)
        return self.data[start : self.data.index(b"\0", start)].decode("ascii")

    def imports(self):
        """{dll name in lower case: [function names]}"""
        found = {}
        descriptor = self.offset(self.directories[IMAGE_DIRECTORY_ENTRY_IMPORT][0])
        while True:
            lookup, _, _, name, thunks = struct.unpack_from("<IIIII", self.data, descriptor)
            if name == 0:
                return found
            functions = []
            entry = self.offset(lookup or thunks)
            while (thunk := struct.unpack_from("<I", self.data, entry)[0]) != 0:
                functions.append(f"#{thunk & 0xFFFF}" if thunk & 0x80000000 else self.string(thunk + 2))
                entry += 4
            found[self.string(name).lower()] = functions
            descriptor += 20


def der_length(data):
    """How many bytes the DER SEQUENCE at the head of data takes, header included, as its header
    says; None when data does not begin with one."""
    if len(data) < 2 or data[0] != 0x30:
        return None
    # Short form below 128, else that many bytes of length follow.
    if data[1] < 0x80:
        return 2 + data[1]
    count = data[1] & 0x7F
    return 2 + count + int.from_bytes(data[2 : 2 + count], "big")


def checksummed(source, target):
    """Copies the PE file source to target, with its checksum filled in where the linker left it 0."""
    with open(source, "rb") as built:
        image = bytearray(built.read())
    pe = PortableExecutable(bytes(image))
    if pe.checksum == 0:
        struct.pack_into("<I", image, pe.checksum_offset, pe.computed_checksum())
    with open(target, "wb") as copy:
        copy.write(image)


def main(args):
    if len(args) == 3 and args[0] == "checksum":
        checksummed(*args[1:])
    elif len(args) == 2 and args[0] == "imports":
        with open(args[1], "rb") as program:
            imported = PortableExecutable(program.read()).imports()
        for line in sorted(f"{dll} {function}" for dll, functions in imported.items() for function in functions):
            print(line)
    elif len(args) == 2 and args[0] == "sections":
        with open(args[1], "rb") as program:
            pe = PortableExecutable(program.read())
        first = min(section[4] for section in pe.sections if section[3])
        print(f"{'headers':8} {pe.headers_end:6} {first:6}")
        for name, used, _, in_file, _ in pe.sections:
            print(f"{name:8} {used:6} {in_file:6}")
        print(f"{'file':8} {pe.unsigned_size():6} {pe.unsigned_size():6}")
    else:
        sys.exit("usage:\n" + __doc__.split("\n\n")[1])
