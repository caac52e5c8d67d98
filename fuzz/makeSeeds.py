#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz harnesses from sets that the real programs produce.

Usage: fuzz/makeSeeds.py BUILD_DIR [CORPUS_DIR]

Builds a few small source trees, runs snapshot and snapshot-full of BUILD_DIR on them (a chain
of two sets included), and cuts the resulting streams into the input layouts of the harnesses
(fuzz/fuzzSupport.h): a header, then the streams joined by the separator. Damaged and hostile
variants are derived from the real sets by editing single records or names. Existing seeds with
the same names are overwritten; nothing else in CORPUS_DIR is touched.
"""
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile

SEP = b"@@SPLIT@@"


def run(exe, *args):
    r = subprocess.run([exe, *args], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if r.returncode not in (0, 3):
        sys.exit(f"{exe} {args} failed with {r.returncode}: {r.stderr.decode(errors='replace')}")


def read_set(out):
    names = ("$content", "$fsnames", "$fsnodes", "$fshash", "$fstruct", "$fsposix", "$fsxattr")
    return {n: open(os.path.join(out, n), "rb").read()
            for n in names if os.path.exists(os.path.join(out, n))}


def node(level, attr, size, sofs=0, slen=0, t=0x01D0000000000000):
    return struct.pack("<IBBHQQQIIII", size & 0xFFFFFFFF, size >> 32, level, attr, t, t + 1,
                       t + 2, 0, 0, sofs, slen)


def extent(length, offset):
    return struct.pack("<IIH", length, offset & 0xFFFFFFFF, offset >> 32)


def restore_seed(s, header=b"\0\0\0", prefix=b"", content=None, posix=False):
    c = s["$content"] if content is None else content
    streams = [s["$fsnodes"], s["$fsnames"], s["$fstruct"], c, prefix]
    if posix:
        streams += [s["$fsposix"], s["$fsxattr"]]
    return header + SEP.join(streams)


def make_tree(root, variant):
    os.makedirs(os.path.join(root, "a", "c"))
    os.makedirs(os.path.join(root, "d", "e", "f"))
    with open(os.path.join(root, "a", "b.txt"), "wb") as f:
        f.write(b"hello, world\n" * (3 if variant == 0 else 4))
    with open(os.path.join(root, "a", "empty"), "wb"):
        pass
    rnd = bytes((i * 131 + 7 * (i >> 5)) & 0xFF for i in range(1500))
    with open(os.path.join(root, "d", "e", "f", "rand.bin"), "wb") as f:
        f.write(rnd + rnd[:700])  # a repeated part: chunks that are stored once
    with open(os.path.join(root, "d", "\u00e9\u20ac.txt"), "wb") as f:
        f.write("caf\u00e9\n".encode())
    os.chmod(os.path.join(root, "a", "b.txt"), 0o444)
    os.symlink("b.txt", os.path.join(root, "a", "link"))
    if variant == 1:
        with open(os.path.join(root, "d", "new.txt"), "wb") as f:
            f.write(rnd[100:900])


def write(corpus, harness, name, data):
    d = os.path.join(corpus, harness)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = sys.argv[1]
    corpus = sys.argv[2] if len(sys.argv) > 2 else os.path.join(os.path.dirname(__file__), "corpus")
    snapshot = os.path.join(build, "bin", "snapshot")
    full = os.path.join(build, "bin", "snapshot-full")
    work = tempfile.mkdtemp(prefix="snapshot-seeds-")
    try:
        src, out1, out2 = (os.path.join(work, n) for n in ("src", "out1", "out2"))
        os.makedirs(out1)
        os.makedirs(out2)
        make_tree(src, 0)
        run(snapshot, src + "/", out1)
        s1 = read_set(out1)
        # The second set of a chain: previous streams in place, one file changed, one added.
        shutil.rmtree(src)
        make_tree(src, 1)
        for n in ("$fshash", "$fsnames", "$fsnodes", "$fstruct"):
            shutil.copyfile(os.path.join(out1, n), os.path.join(out2, n + "_0"))
        run(snapshot, src + "/", out2)
        s2 = read_set(out2)
        out3 = os.path.join(work, "out3")
        os.makedirs(out3)
        run(full, src, out3)  # named entry itself at level 0
        s3 = read_set(out3)

        # restore: whole sets, a chain, a prefix, damaged and hostile variants, and each fault.
        write(corpus, "restore", "set-tree", restore_seed(s1))
        write(corpus, "restore", "set-named-root", restore_seed(s3))
        write(corpus, "restore", "chain-second-set", restore_seed(s2, content=s1["$content"] + s2["$content"]))
        write(corpus, "restore", "chain-content-missing", restore_seed(s2))
        write(corpus, "restore", "prefix-deep", restore_seed(s1, prefix=b"d/e"))
        write(corpus, "restore", "prefix-file", restore_seed(s1, prefix=b"a/b.txt"))
        write(corpus, "restore", "truncated-streams",
              restore_seed({**s1, "$fsnodes": s1["$fsnodes"][:-20], "$fstruct": s1["$fstruct"][:-3]},
                           content=s1["$content"][:-100]))
        names = s1["$fsnames"].split(b"\n")
        hostile = dict(s1)
        hostile["$fsnames"] = b"\n".join([b".."] + names[1:])
        write(corpus, "restore", "name-dotdot", restore_seed(hostile))
        hostile["$fsnames"] = b"\n".join([b"x/../../y"] + names[1:])
        write(corpus, "restore", "name-separator", restore_seed(hostile))
        jump = dict(s1)
        nodes = bytearray(s1["$fsnodes"])
        nodes[48 + 5] += 3  # second record three levels too deep
        jump["$fsnodes"] = bytes(nodes)
        write(corpus, "restore", "level-jump", restore_seed(jump))
        # Links that lead out of the target, then entries that try to go through them.
        link_up, link_abs = b"../sentinel", b"/tmp/snapshot-fuzz-sentinel"
        content = link_up + link_abs + b"overwritten?"
        ln = len(link_up)
        la = len(link_abs)
        nodes = (node(0, 0x400, ln, 0, 10) + node(0, 0x10, 0) + node(1, 0x80, 12, 20, 10) +
                 node(0, 0x400, la, 10, 10) + node(0, 0x10, 0) + node(1, 0x80, 12, 20, 10) +
                 node(1, 0x10, 0) + node(2, 0x80, 12, 20, 10))
        names = b"up\nup\nkeep\nabs\nabs\nkeep\ndir\ninner\n"
        extents = extent(ln, 0) + extent(la, ln) + extent(12, ln + la)
        write(corpus, "restore", "links-out-of-target",
              b"\0\0\0" + SEP.join([nodes, names, extents, content, b""]))
        big = node(0, 0x80, 1 << 33, 0, 40) + node(0, 0x80, 5, 0xFFFFFFF0, 10)
        write(corpus, "restore", "extents-beyond-content",
              b"\0\0\0" + SEP.join([big, b"huge\nodd\n", extent(0xFFFFFFFF, 0) +
                                    extent(3, (1 << 48) - 2) + extent(0, 5) + extent(7, 1),
                                    b"0123456789", b""]))
        # POSIX metadata: a real set with modes, a hard link and an attribute, metadata that
        # does not match, and fitted records that all claim one inode with every mode bit.
        psrc, pout = os.path.join(work, "psrc"), os.path.join(work, "pout")
        os.makedirs(os.path.join(psrc, "d"))
        os.makedirs(pout)
        with open(os.path.join(psrc, "f"), "wb") as f:
            f.write(b"linked\n")
        os.chmod(os.path.join(psrc, "f"), 0o640)
        os.link(os.path.join(psrc, "f"), os.path.join(psrc, "d", "g"))
        os.chmod(os.path.join(psrc, "d"), 0o710)
        try:
            os.setxattr(os.path.join(psrc, "f"), "user.seed", b"value")
        except OSError:
            pass
        os.symlink("f", os.path.join(psrc, "l"))
        run(snapshot, psrc + "/", pout)
        sp = read_set(pout)
        write(corpus, "restore", "posix-set", restore_seed(sp, posix=True))
        write(corpus, "restore", "posix-fewer-records",
              restore_seed({**sp, "$fsposix": sp["$fsposix"][:-80]}, posix=True))
        write(corpus, "restore", "posix-bad-header",
              restore_seed({**sp, "$fsposix": b"X" + sp["$fsposix"][1:]}, posix=True))
        one = struct.pack("<IIIIQQQqqqQII", 0o107777, 0, 0, 0, 2, 1, 1, 0, 0, 0, 1 << 40, 99, 0)
        write(corpus, "restore", "posix-fitted-one-inode",
              restore_seed({**sp, "$fsposix": b"\0" * 16 + one}, header=b"\x10\0\0", posix=True))
        # Extents that add up to far more than the file's size: nothing past the size is written.
        chunk = bytes(range(256)) * 4
        write(corpus, "restore", "extents-beyond-size",
              b"\0\0\0" + SEP.join([node(0, 0x80, 1, 0, 1000) + node(0, 0x80, 1500, 0, 1000),
                                    b"one\nmore\n", extent(len(chunk), 0) * 100, chunk, b""]))
        for selector in range(1, 13):
            after = 700 if selector in (1, 2, 3, 6) else (20 if selector in (7, 8, 9) else 1)
            header = bytes([selector, after & 0xFF, after >> 8])
            write(corpus, "restore", f"fault-{selector:02d}", restore_seed(s1, header=header))
        # $content stored compressed (frames of 64 and 256 bytes), with one byte of the frames
        # flipped, and with a failing read of the compressed $content.
        write(corpus, "restore", "packed-set-tree", restore_seed(s1, header=b"\x20\x03\0"))
        write(corpus, "restore", "packed-chain",
              restore_seed(s2, header=b"\x20\x0f\0", content=s1["$content"] + s2["$content"]))
        write(corpus, "restore", "packed-flipped", restore_seed(s1, header=b"\x60\x03\x05"))
        write(corpus, "restore", "packed-flipped-late", restore_seed(s1, header=b"\x60\x03\xf0"))
        write(corpus, "restore", "packed-read-fault", restore_seed(s1, header=b"\x26\x02\0"))

        # nodedump: real node streams and a trailing partial record.
        write(corpus, "nodedump", "fsnodes-tree", s1["$fsnodes"])
        write(corpus, "nodedump", "fsnodes-chain", s2["$fsnodes"])
        write(corpus, "nodedump", "partial-record", s1["$fsnodes"][:100])
        write(corpus, "nodedump", "empty", b"")

        # name codec: real name streams, and forms the encoder never writes.
        write(corpus, "nameCodec", "fsnames-tree", s1["$fsnames"])
        write(corpus, "nameCodec", "surrogate-pair", "\U0001F600x".encode("utf-16-le"))
        write(corpus, "nameCodec", "four-byte-utf8", "\U0001F600\u00e9".encode())
        write(corpus, "nameCodec", "malformed", b"A\x80\xc3A\xe0\xa0\xf5\x80\xbf\xed\xa0\xbd\xff")
        write(corpus, "nameCodec", "lone-surrogates", b"\x00\xd8A\x00\x00\xdc")

        # hash preload: real hash streams (the chain's concatenation), with and without faults.
        chain = s1["$fshash"] + s2["$fshash"]
        write(corpus, "hashPreload", "fshash-chain", b"\0\0\0" + chain)
        write(corpus, "hashPreload", "partial-record", b"\0\0\0" + chain[:25])
        write(corpus, "hashPreload", "read-error", b"\x01\x1e\x00" + chain)
        write(corpus, "hashPreload", "early-end", b"\x02\x23\x00" + chain)

        # the chain's index file: the real chunk list, twice over (equal keys, newest wins),
        # then the index of it edited at chosen bytes, or cut short.
        twice = chain + chain[:200] + chain
        write(corpus, "indexFile", "real-chain", b"\x00\x00" + twice)
        write(corpus, "indexFile", "small-table", b"\x03\x00" + twice)
        edits = b"".join(struct.pack("<IB", at, 0x5A) for at in (12, 4100, 4096 + 64 * 4 + 3,
                                                                4096 + 64 * 4 + 530))
        write(corpus, "indexFile", "edited", b"\x00\x00" + twice + SEP + edits)
        write(corpus, "indexFile", "cut", b"\x00\x01" + twice + SEP + struct.pack("<IB", 6000, 0))
        write(corpus, "indexFile", "partial-record", b"\x00\x00" + chain[:25])
        # Distinct records in four parts: the index of the first, extended by three runs. 80
        # records at 1,024 heads (a log of 64 entries): three segments, then edited inside the
        # log; 1,200 records, a first index of 512 heads: the next two runs merge the log, and
        # the last outgrows the table.
        def records(seed, count):
            rng = random.Random(seed)
            return b"".join(struct.pack("<IIH", rng.getrandbits(32), rng.getrandbits(32),
                                        1 + rng.randrange(4000)) for _ in range(count))
        write(corpus, "indexFile", "logged", b"\x06\x06" + records(19, 80))
        log_at = 4096 + 4 * 1024 + 2 * 1024
        edits = b"".join(struct.pack("<IB", at, v) for at, v in (
            (log_at + 12 * 5 + 1, 0x03), (log_at + 12 * 25 + 4, 0x01), (log_at + 12 * 45 + 8, 0xFF)))
        write(corpus, "indexFile", "logged-edited", b"\x06\x06" + records(19, 80) + SEP + edits)
        write(corpus, "indexFile", "logged-merged", b"\x00\x06" + records(17, 1200))
        # The same three segments with their filters edited (right after the log's 64 entries):
        # the segments whose filter no longer has its hash rule nothing out.
        filters_at = log_at + 12 * 64
        edits = b"".join(struct.pack("<IB", at, v) for at, v in (
            (filters_at + 3, 0x00), (filters_at + 8 * 12 + 5, 0xFF), (filters_at + 8 * 25, 0x10)))
        write(corpus, "indexFile", "segment-filters-edited", b"\x06\x06" + records(19, 80) + SEP + edits)

        # previous-set loader and inheritance: the previous streams of a real chain.
        prev = SEP.join([s1["$fsnames"], s1["$fsnodes"], s1["$fstruct"]])
        write(corpus, "prevSet", "previous-tree", b"\0\0\0" + prev)
        write(corpus, "prevSet", "previous-named-root",
              b"\0\0\0" + SEP.join([s3["$fsnames"], s3["$fsnodes"], s3["$fstruct"]]))
        write(corpus, "prevSet", "previous-level-jump",
              b"\0\0\0" + SEP.join([s1["$fsnames"], jump["$fsnodes"], s1["$fstruct"]]))
        write(corpus, "prevSet", "previous-extents-cut",
              b"\0\0\0" + SEP.join([s1["$fsnames"], s1["$fsnodes"], s1["$fstruct"][:15]]))
        # Previous sets made over the prevSet harness's own fixed tree, so that its runs take
        # entries over: the harness writes them itself.
        replay = os.path.join(build, "tests", "fuzz", "prevSetReplay")
        if os.path.exists(replay):
            env = dict(os.environ, SNAPSHOT_FUZZ_SEED_OUT=os.path.join(corpus, "prevSet"))
            subprocess.run([replay], env=env, check=True, stdout=subprocess.DEVNULL)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
