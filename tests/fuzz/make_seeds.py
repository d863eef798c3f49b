#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into corpus/<target>/seed-*.

Seeds are committed; run this again only to change them. Inputs that libFuzzer found and that
once broke something are kept beside the seeds under crash-* names and are not touched here.
"""

import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

STX, ETX, CLASS, OK, FAIL = 0x02, 0x03, 0x34, 0x59, 0x4E
FIND, SERIAL, VERIFY_A, READ, WRITE, MODIFY_A, VERIFY_B, VERIFY_B_ALT = (
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x39, 0x27)
TRANSPORT_KEY = b"\xff" * 6
# Made up for the seeds; nothing here is a real installation's key.
CARD_KEY = bytes.fromhex("3c5a1e9f0b77")


def frame(cmd, payload=b"", cmd_class=CLASS):
    body = bytes([cmd_class, cmd]) + payload
    out = bytes([STX]) + struct.pack(">H", len(body)) + body + bytes([ETX])
    bcc = 0
    for b in out:
        bcc ^= b
    return out + bytes([bcc])


def write_seeds(target, seeds):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name in os.listdir(folder):
        if name.startswith("seed-"):
            os.remove(os.path.join(folder, name))
    for name, data in seeds.items():
        with open(os.path.join(folder, "seed-" + name), "wb") as f:
            f.write(data)


def requests():
    return {
        "find": frame(FIND),
        "serial": frame(SERIAL),
        "verify-a": frame(VERIFY_A, bytes([6]) + TRANSPORT_KEY),
        "verify-b": frame(VERIFY_B, bytes([6]) + TRANSPORT_KEY),
        "read": frame(READ, bytes([6, 0])),
        "write": frame(WRITE, bytes([6, 1]) + bytes(range(16))),
        "modify-a": frame(MODIFY_A, bytes([6]) + CARD_KEY),
    }


def frameparser_seeds():
    seeds = {"request-" + k: v for k, v in requests().items()}
    block = bytes(range(0x40, 0x50))
    seeds.update({
        "reply-find": frame(FIND, bytes([OK])),
        "reply-serial": frame(SERIAL, bytes([OK]) + bytes.fromhex("a1b2c3d4")),
        "reply-verify-a": frame(VERIFY_A, bytes([6, OK])),
        "reply-verify-b-alt": frame(VERIFY_B_ALT, bytes([6, OK])),
        "reply-read": frame(READ, bytes([6, 0, OK]) + block),
        "reply-read-failed": frame(READ, bytes([6, 0, FAIL])),
        "reply-write": frame(WRITE, bytes([6, 1, OK])),
        "reply-modify-a": frame(MODIFY_A, bytes([6, OK])),
        "reply-short-read": frame(READ, bytes([6, 0])),
        "reply-other-class": frame(FIND, bytes([OK]), cmd_class=0x35),
        "zero-length": bytes([STX, 0, 0, ETX, STX ^ ETX]),
        "stx-in-payload": frame(READ, bytes([2, 2, OK]) + bytes([2, 3] * 8)),
        "garbage-then-frame": b"\x00\x03\xff\x55" + frame(FIND, bytes([OK])),
        "two-frames": frame(FIND, bytes([OK])) + frame(SERIAL, bytes([OK]) + b"\x01\x02\x03\x04"),
        "bad-bcc-then-frame": frame(FIND, bytes([OK]))[:-1] + b"\x00" + frame(FIND, bytes([OK])),
        "bad-etx-then-frame": frame(FIND, bytes([OK]))[:-2] + b"\x00\x00" + frame(FIND, bytes([OK])),
        "length-too-long": bytes([STX, 0xff, 0xff]) + frame(FIND, bytes([OK])),
    })
    return seeds


def readersim_seeds():
    r = requests()
    trailer = CARD_KEY + bytes([0xff, 0x07, 0x80, 0x69]) + b"\xff" * 6
    return {
        "find": r["find"],
        "read-serial": r["find"] + r["serial"],
        "read-block": r["find"] + r["serial"] + r["verify-a"] + r["read"],
        "write-block": r["find"] + r["verify-a"] + r["write"] + r["read"],
        "write-maker-block": r["find"] + frame(VERIFY_A, bytes([0]) + TRANSPORT_KEY)
        + frame(WRITE, bytes([0, 0]) + bytes(16)),
        "change-key": r["find"] + r["verify-a"] + frame(WRITE, bytes([6, 3]) + trailer)
        + r["verify-a"] + frame(VERIFY_A, bytes([6]) + CARD_KEY) + r["read"],
        "modify-key": r["find"] + r["verify-a"] + r["modify-a"] + frame(VERIFY_A, bytes([6]) + CARD_KEY),
        "verify-b": r["find"] + r["verify-b"] + frame(READ, bytes([6, 3])),
        "unauthenticated-read": r["find"] + frame(READ, bytes([7, 0])),
        "short-payloads": frame(VERIFY_A, bytes([6])) + frame(WRITE, bytes([6, 1])) + frame(READ),
        "unknown-command": frame(0x40, b"\x01") + frame(FIND, cmd_class=0x35) + r["find"],
        "split-noise": b"\x02\x00" + r["serial"][3:] + b"\xff" * 4 + r["find"],
    }


def card_image(name=b"", password=b"", operator=b"", phone="", id_number="", status=0, pile="",
               balance=0, charge_time=0, card_type=0x11, number="", use_password=0, trailer=b""):
    def packed(text, digits):
        return bytes.fromhex(text.rjust(digits, "0"))

    def block(data):
        return data.ljust(16, b"\0")[:16]

    def purse(data15):
        return data15 + bytes([sum(data15) % 256])

    trailer = block(trailer)
    password_sector = block(b"") + block(password) + block(b"") + trailer
    holder_sector = (block(name) + block(operator.ljust(10, b"\0") + packed(phone, 12))
                     + block(b"\x01" + packed(id_number, 30)) + trailer)
    purse0 = purse(bytes([status]) + packed(pile, 12) + struct.pack("<II", balance, charge_time))
    purse1 = purse(bytes([card_type]) + packed(number, 16) + b"\0" + struct.pack("<I", 0x9498D200)
                   + bytes([use_password]))
    purse_sector = purse0 + purse1 + block(b"") + trailer
    return password_sector + holder_sector + purse_sector


def cardimage_seeds():
    wallet = card_image(name="张三".encode("gbk"), password=b"246810", operator=b"OP01",
                        phone="13800138000", id_number="110101199003077777", pile="000012345678",
                        balance=100000, charge_time=1565000000, number="00ABCDEF", use_password=1)
    return {
        "blank": bytes(192),
        "wallet": wallet,
        # Text after the image feeds the setters.
        "wallet-with-texts": wallet + "李四光0123456789abcdef".encode("utf-8"),
        "manager": card_image(name=b"admin", operator=b"0123456789", card_type=0x13, number="123456",
                              balance=150),
        "locked-auth": card_image(name="王五".encode("gbk"), card_type=0x12, status=1, number="000123"),
        "name-16-bytes": card_image(name="八个汉字的名字啊".encode("gbk"), operator=b"OPERATORID"),
        "max-balance": card_image(balance=0xFFFFFFFF, charge_time=0xFFFFFFFF, status=2),
        "all-ff": b"\xff" * 192,
        "transport-trailers": card_image(trailer=b"\x00" * 6 + b"\xff\x07\x80\x69" + b"\xff" * 6),
        "short": b"\x11\x22\x33",
    }


def settings_seeds():
    return {
        "full": (b"[General]\r\noperator_key=fuzzSeedKey12345\r\noperator_id=OP01\r\nbase_sector=6\r\n"
                 b"admin_key=0123456789abcdef0123456789abcdef\r\n"
                 b"guest_key=fedcba9876543210fedcba9876543210\r\n"),
        "base-sector-only": b"[General]\nbase_sector=9\n",
        "long-values": b"[General]\noperator_key=abcdefghijklmnopqrst\noperator_id=ABCDEFGHIJKL\n",
        "empty-values": b"[General]\noperator_key=\noperator_id=\nbase_sector=\n",
        "quoted-comma": b'[General]\noperator_key="a,b,c"\noperator_id=x,y\nbase_sector=" 7 "\n',
        "utf8-operator": "[General]\noperator_id=运营商编号\noperator_key=密钥钥匙\n".encode("utf-8"),
        "escapes": b"[General]\noperator_key=\\x4e2d\\t\\0end\\\ncontinued\noperator_id=@ByteArray(\\0\\x1)\n",
        "variant-value": b"[General]\noperator_key=@Variant(\\0\\0\\0\\x7f\\0\\0\\0\\aQString\\0)\n",
        "negative-sector": b"[General]\nbase_sector=-1\n",
        "sector-253": b"[General]\nbase_sector=253\n",
        "hex-sector": b"[General]\nbase_sector=0x10\n",
        "other-section": b"[Card]\nbase_sector=9\n[General]\n",
        "binary": bytes(range(256)),
        "no-newline": b"operator_key=k",
    }


def pcscanswers_seeds():
    atr_1k = bytes.fromhex("3B8F8001804F0CA000000306030001000000006A")
    sector6_block1 = bytes([0x61])
    return {
        "uid": sector6_block1 + bytes.fromhex("A1B2C3D4") + b"\x90\x00",
        "uid-7-bytes": sector6_block1 + bytes.fromhex("04A1B2C3D4E5F6") + b"\x90\x00",
        "uid-10-bytes": sector6_block1 + bytes(range(10)) + b"\x90\x00",
        "no-card": sector6_block1 + b"\x63\x00",
        "block": sector6_block1 + bytes(range(16)) + b"\x90\x00",
        "block-short": sector6_block1 + bytes(range(15)) + b"\x90\x00",
        "block-long": sector6_block1 + bytes(range(17)) + b"\x90\x00",
        "refused-read": sector6_block1 + b"\x69\x82",
        "one-byte": sector6_block1 + b"\x90",
        "empty": sector6_block1,
        "atr-1k": sector6_block1 + atr_1k,
        "atr-4k": sector6_block1 + bytes.fromhex("3B8F8001804F0CA0000003060300020000000069"),
        "atr-ta1": sector6_block1 + bytes.fromhex("3B9F968001804F0CA000000306030001000000006A"),
        "atr-desfire": sector6_block1 + bytes.fromhex("3B8180018080"),
        "manage-session": sector6_block1 + bytes.fromhex("C003009000C0030090009000"),
    }


RECEIPT_RECORD = (b'{"phyId":"5A6B7C8D","cardId":"10001","userName":"\xe5\xbc\xa0\xe4\xb8\x89","CardType":1,'
                  b'"money":2000,"CreateTime":"2026-03-01 10:00:00","phone":"13800000000","idNum":"",'
                  b'"usePaswd":0,"optType":1,"pararm":"2000","optTime":"2026-03-01 10:00:00",'
                  b'"station":"counter-1","account":"admin","optStamp":1772330400}')


def receipt_row(key, kind, body):
    return key + b"\x1f" + kind + b"\x1f" + body


def receiptrows_seeds():
    opened = RECEIPT_RECORD[:-1] + (b',"id":7,"entryKey":"k1","started":"2026-03-01T02:00:00.000Z",'
                                    b'"state":"open","reason":"","before":"00ff","after":"11ee"}')
    trace = (b'{"entryKey":"k1","entryId":7,"kind":1,"phyId":"5A6B7C8D","optType":2,"station":"c",'
             b'"account":"admin","note":"n","voidedEntryId":0,"stamp":1772330400}')
    resolved = opened[:-1] + b',"kind":"voided","note":"x","resolver":"root","resolvedStamp":1772330500}'
    return {
        "recorded": receipt_row(b"k1", b"recorded", RECEIPT_RECORD),
        "opened-then-recorded": receipt_row(b"k1", b"opened", opened) + b"\x1e"
        + receipt_row(b"k1", b"recorded", RECEIPT_RECORD),
        "traced": receipt_row(b"k1", b"traced", trace),
        "resolved": receipt_row(b"k2", b"resolved", resolved),
        "huge-numbers": receipt_row(b"k3", b"recorded",
                                    b'{"money":1e300,"optStamp":-1e300,"CardType":99999999999,"optType":-5}'),
        "fractions": receipt_row(b"k4", b"recorded", b'{"money":12.75,"optStamp":0.5}'),
        "not-json": receipt_row(b"k5", b"opened", b"{not json"),
        "unknown-kind": receipt_row(b"k6", b"other", RECEIPT_RECORD),
        "bad-hex": receipt_row(b"k7", b"opened", b'{"before":"zz1","after":"0","started":"yesterday"}'),
    }


def records_section(lines):
    return "".join(line + "\n" for line in lines).encode("utf-8")


def storeconfig_seeds():
    return {
        "sqlite": records_section(["driver=QSQLITE"]),
        "postgres-one-host": records_section(["driver=QPSQL", "host=db.example", "port=5432",
                                              "database=station", "user=counter"]),
        "host-list": records_section(["driver=QPSQL", "host=db1,db2", "port=5432,5433",
                                      "target_session_attrs=read-write"]),
        "host-list-one-port": records_section(["driver=QPSQL", "host=\"db1, db2, db3\"", "port=5432"]),
        "socket-folders": records_section(["driver=QPSQL", "host=/run/postgresql,/tmp", "port=5432,5433"]),
        "ports-mismatch": records_section(["driver=QPSQL", "host=a,b,c", "port=1,2"]),
        "empty-host": records_section(["driver=QPSQL", "host=a,,b"]),
        "port-range": records_section(["driver=QPSQL", "host=a", "port=70000"]),
        "quoted-values": records_section(["driver=QPSQL", "host=db", "service=\"my service\"",
                                          "sslrootcert=\"ca 'x'.pem\"", "sslmode=verify-full"]),
        "semicolon": records_section(["driver=QPSQL", "host=db;sslmode=disable"]),
        "station-name": records_section(["driver=QPSQL", "host=db", "station=柜台 1"]),
        "unknown-driver": records_section(["driver=QMYSQL"]),
        "bad-attrs": records_section(["driver=qpsql", "host=a,b", "target_session_attrs=master"]),
    }


def cashdeskrow(columns, groups=None):
    row = b"\x1f".join(c.encode("utf-8") if isinstance(c, str) else c for c in columns)
    if groups is None:
        return row
    return row + b"\x1e" + b"".join(struct.pack("<7q", *g) for g in groups)


def cashdeskrows_seeds():
    ordinary = ["7", "2026-03-01 10:00:00", "5A6B7C8D", "10001", "张三", "13800000000", "", "1", "2", "5000",
                "7000"]
    return {
        "recharge": cashdeskrow(ordinary),
        "decimal-amount": cashdeskrow(ordinary[:9] + ["12.5", "7000.25"]),
        "text-amount": cashdeskrow(ordinary[:9] + ["abc", " 12 "]),
        "nan-and-inf": cashdeskrow(ordinary[:9] + ["nan", "-inf"]),
        "huge-amount": cashdeskrow(ordinary[:9] + ["1e300", "99999999999999999999"]),
        "gbk-name": cashdeskrow(ordinary[:4] + [b"\xd5\xc5\xc8\xfd"] + ordinary[5:]),
        "long-name": cashdeskrow(ordinary[:4] + ["名" * 400] + ordinary[5:]),
        "groups": cashdeskrow(ordinary, [(1, 1, 0, 3, 6000, 0, 0), (2, 1, 0, 5, 25000, 0, 1),
                                         (6, 1, 0, 1, 0, 700, 0), (6, 3, 1, 2, 0, 0, 0)]),
        "groups-at-the-ends": cashdeskrow(ordinary, [(2, 1, 0, 2**62, 2**62, 0, 0), (2, 1, 0, 2**62, 2**62, 0, 0),
                                                     (3, 1, 0, -2**63, -2**63, -2**63, -2**63)]),
    }


if __name__ == "__main__":
    write_seeds("fuzz_frameparser", frameparser_seeds())
    write_seeds("fuzz_readersim", readersim_seeds())
    write_seeds("fuzz_cardimage", cardimage_seeds())
    write_seeds("fuzz_settings", settings_seeds())
    write_seeds("fuzz_pcscanswers", pcscanswers_seeds())
    write_seeds("fuzz_receiptrows", receiptrows_seeds())
    write_seeds("fuzz_storeconfig", storeconfig_seeds())
    write_seeds("fuzz_cashdeskrows", cashdeskrows_seeds())
