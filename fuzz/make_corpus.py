#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/<target>/: a handful of valid
and near-valid inputs per target, small enough to keep in the repository.
Deterministic: running it again rewrites the same bytes."""
import io
import os
import struct
import sys
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus")


def tagged_image(size, tag_at=64, product=b"517", processor=b"Xmega", version=(1, 2, 0)):
    x = 12345
    data = bytearray()
    for _ in range(size):
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        b = (x >> 16) & 0xFF
        data.append(ord("+") if b == ord("*") else b)
    block = bytearray(31)
    block[0:10] = b"*FiLeTaG*\0"
    block[10:10 + len(product) + 1] = product + b"\0"
    block[18:18 + len(processor) + 1] = processor + b"\0"
    block[28:31] = bytes(version)
    end = min(size, tag_at + 31)
    data[tag_at:end] = block[:end - tag_at]
    return bytes(data)


def record(rtype, address, payload=b""):
    body = bytes([len(payload), (address >> 8) & 0xFF, address & 0xFF, rtype]) + payload
    checksum = (-sum(body)) & 0xFF
    return ":" + (body + bytes([checksum])).hex().upper()


def hex_text(image, per_record=16, eol="\r\n", base=0):
    lines = []
    for a in range(0, len(image), per_record):
        absolute = base + a
        if a == 0 or absolute % 65536 == 0:
            lines.append(record(4, 0, struct.pack(">H", absolute >> 16)))
        lines.append(record(0, absolute & 0xFFFF, image[a:a + per_record]))
    lines.append(":00000001FF")
    return eol.join(lines) + eol


def ekomp(dst, src, opcode, payload=b""):
    msg = bytes([0x1E, 0x1E, dst, src]) + struct.pack("<HH", opcode, len(payload)) + payload
    x = 0
    for b in msg:
        x ^= b
    return msg + bytes([x])


def zip_bytes(entries, method=zipfile.ZIP_DEFLATED):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for name, content in entries:
            info = zipfile.ZipInfo(name, date_time=(2020, 1, 1, 0, 0, 0))
            info.compress_type = method
            info.external_attr = 0o644 << 16
            z.writestr(info, content)
    return buf.getvalue()


def write(target, name, data):
    d = os.path.join(OUT, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode("latin-1"))


def main():
    # Receive machine: control byte (bit 0 opcode validation) then the stream.
    identity = ekomp(23, 7, 0x0000)
    model = ekomp(7, 23, 0x0100, b"\x05\x02")
    ack = ekomp(7, 23, 0x0400)
    block = ekomp(23, 7, 0x0304, struct.pack("<I", 128) + bytes(range(128)))
    longest = ekomp(7, 23, 0x011E, bytes(247))
    write("ekomp_receive", "replies", b"\x01" + identity + model + ack)
    write("ekomp_receive", "noise_between", b"\x01" + b"\x00\x1e" + model + b"\x1e\x1e\x1e" + identity + b"\xff" + ack)
    write("ekomp_receive", "bad_checksum", b"\x01" + model[:-1] + bytes([model[-1] ^ 1]) + ack)
    write("ekomp_receive", "upload_block_unvalidated", b"\x00" + block + longest)
    write("ekomp_receive", "length_248", b"\x01" + b"\x1e\x1e\x07\x17\x00\x01\xf8\x00" + bytes(250))
    write("ekomp_receive", "bad_opcode", b"\x01" + ekomp(7, 23, 0x0062) + model)
    write("ekomp_receive", "damaged_state", b"\x03" + model)

    # HEX loader: text files.
    image = tagged_image(1000)
    valid = hex_text(image)
    write("hex_loader", "valid_crlf.hex", valid)
    write("hex_loader", "valid_lf_32.hex", hex_text(image, 32, "\n").lower())
    write("hex_loader", "valid_cr_bom.hex", "\ufeff".encode("utf-8").decode("latin-1") + hex_text(image[:200], 16, "\r"))
    write("hex_loader", "utf16le_bom.hex", b"\xff\xfe" + hex_text(image[:120], 16, "\r\n").encode("utf-16-le"))
    segment = "\r\n".join([record(2, 0, b"\x10\x00"), record(0, 0, image[:64]), record(0, 0x40, image[64:96]),
                           record(3, 0, b"\x00\x00\x00\x00"), record(5, 0, b"\x00\x00\x00\x00"), ":00000001FF"])
    write("hex_loader", "segment_and_skipped.hex", segment + "\r\n")
    write("hex_loader", "no_eof.hex", valid.replace(":00000001FF\r\n", ""))
    broken = valid.splitlines()
    broken[3] = broken[3][:-2] + "00"
    write("hex_loader", "bad_checksum.hex", "\n".join(broken) + "\n")
    write("hex_loader", "top_of_address_space.hex",
          "\n".join([record(4, 0, b"\xff\xff"), record(0, 0xFFF0, bytes(16)), ":00000001FF"]) + "\n")
    write("hex_loader", "signed_count.hex", ":-1000000FF\n:00000001FF\n")

    # Raw loader: image files.
    write("bin_loader", "valid_1000.bin", image)
    write("bin_loader", "valid_512.bin", tagged_image(512, 100))
    write("bin_loader", "tag_cut_off.bin", tagged_image(600, 580))
    write("bin_loader", "two_markers.bin", tagged_image(700, 600, b"518")[:64] + image[64:95] + tagged_image(700, 600, b"518")[95:])
    write("bin_loader", "no_tag.bin", bytes(300))

    # Archives.
    write("archive", "hex_deflated.zip", zip_bytes([("fw.hex", valid)]))
    write("archive", "bin_stored.zip", zip_bytes([("fw.BIN", image)], zipfile.ZIP_STORED))
    write("archive", "two_entries.zip", zip_bytes([("fw.hex", valid[:200]), ("readme.txt", "x")]))
    write("archive", "empty.zip", zip_bytes([]))
    write("archive", "wrong_extension.zip", zip_bytes([("fw.txt", "hello")]))
    bad = bytearray(zip_bytes([("fw.bin", image)], zipfile.ZIP_STORED))
    bad[30 + len("fw.bin") + 500] ^= 0xFF   # content no longer matches its CRC
    write("archive", "bad_crc.zip", bytes(bad))
    return 0


if __name__ == "__main__":
    sys.exit(main())
