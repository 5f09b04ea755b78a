"""Runs every benchmark row side by side with its anchor and prints one table.

    python3 bench/run.py BUILD_DIR TMP_DIR [--rounds N] [--quick] [--only GROUPS]
                         [--before BUILD_DIR --before-label NAME]

BUILD_DIR is a release build configured with -DTARN_BENCH=ON (bench-all
built); TMP_DIR a scratch directory on the real disk, which the caller removes.

End-to-end rows start the simulated VMS (vms-sim) on a free loopback port and
download from it: through libkavo-vnx.so from C++ (kavo-export) and from
Python (kavo_export.py), and with `curl -s -o FILE` of the same export URL.
The parallel row also runs export-ceiling (bench/export_ceiling.c), a plain C
loop on one thread that fetches the same exports over as many sockets with
1 MiB reads and writes the chunk data into files: the limit of the pool's
one-thread design on this machine. The memory rows add 64 exports at once.
The TLS row starts a second simulator with a throwaway certificate (from
tools/vms-sim/testing/make-test-certs.sh) and fetches https://localhost:PORT/
through the library (SSL_CERT_FILE names the test CA) and with curl --cacert.
--before adds the C++ client and the parser benchmark of another build (an
older commit, built from `git archive` with this bench/), taking turns with
the others against the same simulator, so that before and after are measured
side by side.
The short-clip rows fetch many one-second exports: through one pool at a
limit of 1 against one curl process given every URL (it fetches them one
after another over one connection), and at a limit of 8 against one
`curl --parallel --parallel-max 8` with the same URLs.
Clients take turns within each round, in a rotating order, and each figure is
the median of its rounds, so a burst of load elsewhere on the machine hits
all sides alike. In-process rows are Google Benchmark programs with their
anchors in the same program, interleaved at random.

Every library call logs at level 2 and above only (TARN_LOG_LEVEL=2), so that
the log does not weigh on the figures.
"""

import argparse
import json
import os
import platform
import statistics
import subprocess
import sys
import time

GIB = 1 << 30
MIB = 1 << 20
BEGIN, END = 1765447200000, 1765447210000   # ten seconds, in the VMS's milliseconds
CLIP_END = BEGIN + 1000                      # one second: the simulator answers with its 1 s recording
GROUPS = ("export", "tls", "clips", "parser", "frame", "scheduling")
# The parser row's CPU time against write(2) of the same bytes in the run of
# 2026-12-11 documented in docs/performance.md: "unchanged or better" is
# judged against it, within this machine's noise, when no --before build is
# measured.
PARSER_REFERENCE = 1.93
NOISE = 1.1


def log(text):
    print(text, file=sys.stderr, flush=True)


class Sim:
    def __init__(self, build, tls=None):
        """tls: (certificate file, key file) to serve HTTPS, by the name
        localhost, which the certificate carries."""
        cmd = [os.path.join(build, "bin", "vms-sim"), "--port", "0", "--quiet", "--exit-on-stdin-eof"]
        if tls:
            cmd += ["--tls-cert", tls[0], "--tls-key", tls[1]]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.port = int(self.proc.stdout.readline())
        self.base = f"https://localhost:{self.port}" if tls else f"http://127.0.0.1:{self.port}"

    def stream(self, size):
        return f"{self.base}/storage/cam1/big/{size}"

    def clip_stream(self):
        return f"{self.base}/storage/cam1"

    def cpu(self):
        """CPU seconds the simulator has used so far."""
        with open(f"/proc/{self.proc.pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


class Bench:
    def __init__(self, build, tmp, rounds, before=None):
        self.build = build
        self.before = before
        self.tmp = tmp
        self.rounds = rounds
        self.tls_sim = None
        self.ca = None
        self.root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        self.env = dict(os.environ, TARN_LOG_LEVEL="2",
                        KAVO_VNX_LIBRARY=os.path.join(build, "lib", "libkavo-vnx.so"),
                        PYTHONPATH=os.path.join(self.root, "python"))
        self.sim = Sim(build)
        # The simulator's default media: a one-second export is this recording.
        self.clip_size = os.path.getsize(os.path.join(build, "share", "vms-sim", "recording-1s.mp4"))

    def files(self, count, tag):
        return [os.path.join(self.tmp, f"{tag}-{i}.mp4") for i in range(count)]

    def check_and_remove(self, files, size):
        """Every file holds the whole video part; removed at once, so that the
        next run does not pay for writing this one back to disk."""
        ok = all(os.path.getsize(f) == size for f in files)
        for f in files:
            os.unlink(f)
        if not ok:
            raise RuntimeError(f"a downloaded file is not {size} bytes long")

    def export_url(self, size, sim=None):
        return (sim or self.sim).stream(size) + f"/export?format=isom&begin={BEGIN}&end={END}&summary=basic"

    def start_tls(self):
        """A second simulator serving HTTPS with a throwaway certificate."""
        certs = os.path.join(self.tmp, "certs")
        os.mkdir(certs)
        subprocess.run(["sh", os.path.join(self.root, "tools", "vms-sim", "testing", "make-test-certs.sh"), certs],
                       check=True, stdout=subprocess.DEVNULL)
        self.ca = os.path.join(certs, "ca.pem")
        self.tls_sim = Sim(self.build, (os.path.join(certs, "good.pem"), os.path.join(certs, "good.key")))

    def curl(self, count, size, sim=None):
        files = self.files(count, "curl")
        url = self.export_url(size, sim)
        tls = ["--cacert", self.ca] if sim is self.tls_sim and sim else []
        return self.curl_commands([["curl", "-s"] + tls + ["-o", f, url] for f in files], files, size, sim)

    def ceiling(self, count, size):
        """The one-thread C loop: `count` exports at once, 1 MiB reads."""
        files = self.files(count, "ceiling")
        sim_cpu = self.sim.cpu()
        out = subprocess.run([os.path.join(self.build, "bin", "export-ceiling"), self.export_url(size)] + files,
                             check=True, capture_output=True, text=True).stdout
        result = json.loads(out.strip().splitlines()[-1])
        # It writes the whole multipart body, as curl does.
        sizes = [os.path.getsize(f) for f in files]
        for f in files:
            os.unlink(f)
        if min(sizes) < size:
            raise RuntimeError("export-ceiling wrote less than the video part")
        result["bytes"] = size * count
        result["sim_cpu_s"] = self.sim.cpu() - sim_cpu
        return result

    def curl_clips(self, count, sessions):
        """One curl process for all the clips: one after another over one
        connection (limit 1), or --parallel with at most `sessions` at once."""
        files = self.files(count, "curl")
        url = self.sim.clip_stream() + f"/export?format=isom&begin={BEGIN}&end={CLIP_END}&summary=basic"
        # -s alone leaves the progress meter of --parallel on (curl 7.88).
        cmd = ["curl", "-s", "--no-progress-meter"]
        if sessions > 1:
            cmd += ["--parallel", "--parallel-max", str(sessions)]
        for f in files:
            cmd += ["-o", f, url]
        return self.curl_commands([cmd], files, self.clip_size)

    def curl_commands(self, commands, files, size, sim=None):
        """Runs the curl processes at once; wall time until the last one ends."""
        sim = sim or self.sim
        sim_cpu = sim.cpu()
        start = time.monotonic()
        procs = [subprocess.Popen(cmd) for cmd in commands]
        cpu = 0.0
        for p in procs:
            _, status, usage = os.wait4(p.pid, 0)
            if os.waitstatus_to_exitcode(status) != 0:
                raise RuntimeError("curl failed")
            cpu += usage.ru_utime + usage.ru_stime
        wall = time.monotonic() - start
        # curl writes the whole multipart body; the library the video part.
        sizes = [os.path.getsize(f) for f in files]
        for f in files:
            os.unlink(f)
        if min(sizes) < size:
            raise RuntimeError("curl wrote less than the video part")
        return {"wall_s": wall, "cpu_s": cpu, "bytes": size * len(files), "sim_cpu_s": sim.cpu() - sim_cpu}

    def library(self, lang, count, size, sessions=None, sim=None):
        """`count` exports of `size` bytes through one pool; the limit is
        `sessions`, by default one session per export."""
        return self.library_run(lang, (sim or self.sim).stream(size), BEGIN, END, count, size,
                                count if sessions is None else sessions, sim)

    def library_clips(self, lang, count, sessions):
        return self.library_run(lang, self.sim.clip_stream(), BEGIN, CLIP_END, count, self.clip_size, sessions)

    def library_run(self, lang, stream, begin, end, count, size, sessions, sim=None):
        sim = sim or self.sim
        files = self.files(count, lang)
        if lang == "cpp":
            cmd = [os.path.join(self.build, "bin", "kavo-export")]
        elif lang == "before":
            cmd = [os.path.join(self.before, "bin", "kavo-export")]
        else:
            cmd = [sys.executable, os.path.join(self.root, "bench", "kavo_export.py")]
        cmd += [stream, str(begin), str(end), str(sessions)] + files
        env = dict(self.env, SSL_CERT_FILE=self.ca) if sim is self.tls_sim else self.env
        sim_cpu = sim.cpu()
        out = subprocess.run(cmd, env=env, check=True, capture_output=True, text=True).stdout
        result = json.loads(out.strip().splitlines()[-1])
        self.check_and_remove(files, size)
        result["bytes"] = size * count
        result["sim_cpu_s"] = sim.cpu() - sim_cpu
        return result

    def e2e(self, count, size, clients, sim=None):
        """Median figures of each client over the rounds, clients taking turns."""
        def runner(c):
            if c == "curl":
                return lambda: self.curl(count, size, sim)
            if c == "ceiling":
                return lambda: self.ceiling(count, size)
            return lambda: self.library(c, count, size, sim=sim)
        return self.rounds_of({c: runner(c) for c in clients})

    def clips(self, count, sessions, clients):
        """`count` one-second clips at a limit of `sessions`, clients taking turns."""
        return self.rounds_of({c: (lambda c=c: self.curl_clips(count, sessions) if c == "curl"
                                   else self.library_clips(c, count, sessions)) for c in clients})

    def rounds_of(self, runners):
        """{client: median figures over the rounds, and "runs"}; the clients
        take turns in a rotating order."""
        clients = list(runners)
        runs = {c: [] for c in clients}
        for r in range(self.rounds):
            order = clients[r % len(clients):] + clients[:r % len(clients)]
            for c in order:
                runs[c].append(runners[c]())
        out = {}
        for c, rs in runs.items():
            out[c] = {k: statistics.median(r[k] for r in rs) for k in rs[0] if isinstance(rs[0][k], (int, float))}
            out[c]["runs"] = rs
        return out

    def gbench(self, program, extra=(), build=None):
        path = os.path.join(self.tmp, program + ".json")
        cmd = [os.path.join(build or self.build, "bin", program), f"--benchmark_out={path}", "--benchmark_out_format=json",
               "--benchmark_format=console"] + list(extra)
        env = dict(self.env, TARN_BENCH_DIR=self.tmp)
        subprocess.run(cmd, env=env, check=True, stdout=sys.stderr)
        with open(path) as f:
            data = json.load(f)
        os.unlink(path)
        return data["benchmarks"]

    def close(self):
        self.sim.close()
        if self.tls_sim:
            self.tls_sim.close()


def _frame_sizes():
    """The rows of the frame benchmarks (bench/frame_sizes.h): each one's
    arguments as Google Benchmark names them, its size as WxH, its format."""
    for size in ("1920/h:1080", "3840/h:2160"):
        for nv12, fmt in (("0", "I420"), ("1", "NV12")):
            yield f"w:{size}/nv12:{nv12}", size.replace("/h:", "x"), fmt


def _aggregate(benchmarks, name_prefix, stat="median"):
    """{run_name: entry} of the aggregate rows (or the plain rows without repetitions)."""
    out = {}
    for b in benchmarks:
        if not b["name"].startswith(name_prefix):
            continue
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != stat:
            continue
        out[_key(b["run_name"])] = b
    return out


def _key(run_name):
    """The benchmark's name and arguments, without its run settings."""
    settings = ("min_time:", "real_time", "process_time", "manual_time", "iterations:", "repeats:")
    return "/".join(p for p in run_name.split("/") if not p.startswith(settings))


def machine():
    model = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?")
    mem = next((int(l.split()[1]) for l in open("/proc/meminfo") if l.startswith("MemTotal")), 0)
    load = os.getloadavg()
    return (f"{os.cpu_count()} CPUs ({model}), {mem / 1024 / 1024:.1f} GiB RAM, {platform.system()} "
            f"{platform.release()}; load average before the run {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("tmp")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--quick", action="store_true", help="smaller exports, one round (a smoke test)")
    parser.add_argument("--only", default=",".join(GROUPS),
                        help="comma-separated groups of rows to run: " + ", ".join(GROUPS) + " (default: all)")
    parser.add_argument("--before", help="another build (bin/kavo-export, bin/bench_parser) measured beside this one")
    parser.add_argument("--before-label", default="before", help="its name in the table, such as its commit")
    args = parser.parse_args()
    only = set(args.only.split(","))
    if not only <= set(GROUPS):
        parser.error(f"--only: unknown group {', '.join(sorted(only - set(GROUPS)))}")
    big = 128 * MIB if args.quick else GIB
    part = 16 * MIB if args.quick else 128 * MIB
    many, many_size = 64, (1 if args.quick else 16) * MIB
    rounds = 1 if args.quick else args.rounds
    clips = 20 if args.quick else 200
    samples = 30 if args.quick else 200

    header = machine()
    log("machine: " + header)
    before = os.path.abspath(args.before) if args.before else None
    bl = args.before_label
    lib_clients = ["cpp", "py"] + (["before"] if before else [])
    bench = Bench(os.path.abspath(args.build), os.path.abspath(args.tmp), rounds, before)
    rows = []
    notes = []
    clip_runs = {}
    try:
        if "export" in only:
            log(f"single export, {big // MIB} MiB: curl, {', '.join(lib_clients)}, {rounds} rounds")
            single = bench.e2e(1, big, ["curl"] + lib_clients)
            log(f"parallel exports, 8 x {part // MIB} MiB, limit 8: 8 curls, one-thread ceiling, "
                f"{', '.join(lib_clients)}, {rounds} rounds")
            parallel = bench.e2e(8, part, ["curl", "ceiling"] + lib_clients)
            log(f"memory: one export of {part // MIB} MiB, {', '.join(lib_clients)}")
            small = bench.e2e(1, part, lib_clients)
            mem_clients = ["cpp"] + (["before"] if before else [])
            log(f"memory: {many} exports of {many_size // MIB} MiB at once, limit {many}, {', '.join(mem_clients)}")
            crowd = bench.e2e(many, many_size, mem_clients)
        if "tls" in only:
            log(f"HTTPS export, {big // MIB} MiB: curl --cacert, C++, {rounds} rounds")
            bench.start_tls()
            tls = bench.e2e(1, big, ["curl", "cpp"], sim=bench.tls_sim)
        if "clips" in only:
            for sessions, anchor in ((1, "one curl, URLs one after another"), (8, "curl --parallel-max 8")):
                log(f"short clips, {clips} x 1 s, limit {sessions}: {anchor}, C++, Python, {rounds} rounds")
                clip_runs[sessions] = bench.clips(clips, sessions, ["curl", "cpp", "py"])
        if "parser" in only:
            log("parser: 256 MiB body in 16 KiB pieces against write(2)")
            parser_args = ["--benchmark_repetitions=3", "--benchmark_enable_random_interleaving=true"]
            parser_runs = bench.gbench("bench_parser", parser_args)
            if before:
                log(f"parser of {bl}")
                parser_before = bench.gbench("bench_parser", parser_args, build=before)
        if "frame" in only:
            log("frame path: unit into shared memory against memcpy")
            frame_runs = bench.gbench("bench_frame", ["--benchmark_repetitions=3",
                                                      "--benchmark_enable_random_interleaving=true"])
            log("frame path as pipelines run it: a source pad into vnxsink, frames from a rotating pool, "
                "against memcpy")
            pipeline_runs = bench.gbench("bench_pipeline", ["--benchmark_repetitions=5",
                                                            "--benchmark_enable_random_interleaving=true"])
        if "scheduling" in only:
            log(f"scheduling: request to server on an idle pool, freed slot to next start, {samples} samples each")
            sched_runs = bench.gbench("bench_schedule", [f"--samples={samples}"])
    finally:
        bench.close()

    def rate(r):
        return r["bytes"] / r["wall_s"] / MIB

    def cpu_per_gib(r):
        return r["cpu_s"] / (r["bytes"] / GIB)

    def verdict(ok):
        return "met" if ok else "NOT met"

    def paired(title, data, ours, anchor):
        """Throughput ratios round by round: the two ran minutes apart at
        most, so a drift of the machine's load between rounds cancels out."""
        ratios = [b["wall_s"] / a["wall_s"] for a, b in zip(data[ours]["runs"], data[anchor]["runs"])]
        notes.append(f"{title}: round by round " + ", ".join(f"{x:.2f}" for x in ratios) +
                     f"x, median {statistics.median(ratios):.2f}x")

    names = {"cpp": "C++", "py": "Python", "before": f"C++ at {bl}"}

    def single_rows(data, title, goal, anchor="curl"):
        c = data["curl"]
        for lang in [k for k in data if k not in ("curl", "ceiling")]:
            r = data[lang]
            ratio = rate(r) / rate(c)
            rows.append((f"{title}, {names[lang]}: throughput", f"{rate(r):.0f} MiB/s", f"{anchor} {rate(c):.0f} MiB/s",
                         f"{ratio:.2f}x", f">= {goal}x", verdict(ratio >= goal)))
            paired(f"{title}, {names[lang]} / {anchor}", data, lang, "curl")
            yield lang, r, c

    if "export" in only:
        for lang, r, c in single_rows(single, f"single export {big // MIB} MiB", 1.2):
            rows.append((f"single export {big // MIB} MiB, {names[lang]}: CPU per GiB",
                         f"{cpu_per_gib(r):.2f} s", f"curl {cpu_per_gib(c):.2f} s",
                         f"{cpu_per_gib(r) / cpu_per_gib(c):.2f}x", "<= 0.75 s", verdict(cpu_per_gib(r) <= 0.75)))
        c, top = parallel["curl"], parallel["ceiling"]
        for lang in lib_clients:
            r = parallel[lang]
            title = f"parallel 8 x {part // MIB} MiB, limit 8, {names[lang]}"
            ratio = rate(r) / rate(c)
            rows.append((f"{title}: aggregate", f"{rate(r):.0f} MiB/s", f"8 curls {rate(c):.0f} MiB/s",
                         f"{ratio:.2f}x", ">= 1.0x", verdict(ratio >= 1.0)))
            ratio = rate(r) / rate(top)
            rows.append((f"{title}: vs ceiling", f"{rate(r):.0f} MiB/s", f"one-thread C {rate(top):.0f} MiB/s",
                         f"{ratio:.2f}x", ">= 0.8x", verdict(ratio >= 0.8)))
            paired(f"{title} / 8 curls", parallel, lang, "curl")
            paired(f"{title} / ceiling", parallel, lang, "ceiling")
            rows.append((f"{title}: CPU per GiB", f"{cpu_per_gib(r):.2f} s",
                         f"one-thread C {cpu_per_gib(top):.2f} s", f"{cpu_per_gib(r) / cpu_per_gib(top):.2f}x", "-", ""))
        notes.append(f"parallel one-thread ceiling: {rate(top):.0f} MiB/s, {rate(top) / rate(c):.2f}x of 8 curls; "
                     f"{cpu_per_gib(top):.2f} s CPU per GiB (8 curls {cpu_per_gib(c):.2f} s); "
                     f"{top['reads'] / (top['bytes'] / GIB):.0f} reads and {top['writes'] / (top['bytes'] / GIB):.0f} "
                     f"writes per GiB (medians)")
        for lang in lib_clients:
            g_big = single[lang]["rss_growth_kib"] / 1024
            g_small = small[lang]["rss_growth_kib"] / 1024
            rows.append((f"memory: peak RSS growth, 1 x {big // MIB} MiB, {names[lang]}",
                         f"{g_big:.1f} MiB", f"1 x {part // MIB} MiB: {g_small:.1f} MiB",
                         f"{g_big - g_small:+.1f} MiB", "< 16 MiB, flat", verdict(g_big < 16 and g_big - g_small < 2)))
            g = parallel[lang]["rss_growth_kib"] / 1024
            rows.append((f"memory: peak RSS growth, 8 x {part // MIB} MiB at once, {names[lang]}",
                         f"{g:.1f} MiB", "-", "", "< 16 MiB", verdict(g < 16)))
            if lang in crowd:
                g = crowd[lang]["rss_growth_kib"] / 1024
                rows.append((f"memory: peak RSS growth, {many} x {many_size // MIB} MiB at once, {names[lang]}",
                             f"{g:.1f} MiB", "-", "", "< 32 MiB", verdict(g < 32)))

    if "tls" in only:
        for lang, r, c in single_rows(tls, f"HTTPS export {big // MIB} MiB, same TLS server", 0.9, "curl --cacert"):
            rows.append((f"HTTPS export {big // MIB} MiB, {names[lang]}: CPU per GiB",
                         f"{cpu_per_gib(r):.2f} s", f"curl {cpu_per_gib(c):.2f} s",
                         f"{cpu_per_gib(r) / cpu_per_gib(c):.2f}x", "-", ""))

    for sessions, anchor in ((1, "one curl, one after another"), (8, "curl --parallel-max 8")):
        if sessions not in clip_runs:
            continue
        c = clip_runs[sessions]["curl"]
        for lang, label in (("cpp", "C++"), ("py", "Python")):
            r = clip_runs[sessions][lang]
            ratio = r["wall_s"] / c["wall_s"]
            rows.append((f"{clips} x 1 s clips, limit {sessions}, {label}: wall",
                         f"{r['wall_s']:.3f} s", f"{anchor} {c['wall_s']:.3f} s", f"{ratio:.2f}x", "<= 3.0x",
                         verdict(ratio <= 3.0)))

    if "parser" in only:
        p = _aggregate(parser_runs, "BM_")
        pr, pw, pc = p["BM_Parser"], p["BM_PlainWrite"], p["BM_PlainWriteParserCuts"]
        # Unchanged or better: its CPU time against write(2)'s in the same
        # process (CPU time, since the walls swing with the other builds'
        # disk writes), compared with the before build's in the same run, or
        # else with the documented figure, within the machine's noise.
        ratio = pr['cpu_time'] / pw['cpu_time']
        if before:
            b = _aggregate(parser_before, "BM_")
            ref = b["BM_Parser"]["cpu_time"] / b["BM_PlainWrite"]["cpu_time"]
            ref_text = f"{bl}: {ref:.2f}x"
            notes.append(f"parser at {bl}: {b['BM_Parser']['bytes_per_second'] / MIB:.0f} MiB/s, "
                         f"{b['BM_Parser']['cpu_time']:.0f} ms CPU; write(2) "
                         f"{b['BM_PlainWrite']['bytes_per_second'] / MIB:.0f} MiB/s, "
                         f"{b['BM_PlainWrite']['cpu_time']:.0f} ms CPU")
        else:
            ref, ref_text = PARSER_REFERENCE, f"2026-12-11: {PARSER_REFERENCE:.2f}x"
        rows.append(("parser: 256 MiB body, 16 KiB pieces: throughput",
                     f"{pr['bytes_per_second'] / MIB:.0f} MiB/s", f"write(2) {pw['bytes_per_second'] / MIB:.0f} MiB/s",
                     f"{pr['bytes_per_second'] / pw['bytes_per_second']:.2f}x", "-", ""))
        rows.append(("parser: 256 MiB body, 16 KiB pieces: CPU",
                     f"{pr['cpu_time']:.0f} ms", f"write(2) {pw['cpu_time']:.0f} ms", f"{ratio:.2f}x",
                     f"<= {NOISE} x ({ref_text})", verdict(ratio <= NOISE * ref)))
        notes.append(f"parser: write(2) of the same bytes cut where the parser cuts them (mid-page starts) "
                     f"{pc['bytes_per_second'] / MIB:.0f} MiB/s, {pc['cpu_time']:.0f} ms CPU")

    if "frame" in only:
        f = _aggregate(frame_runs, "BM_")
        for key, wh, fmt in _frame_sizes():
            unit, cp, ring = f[f"BM_UnitFrame/{key}"], f[f"BM_Memcpy/{key}"], f[f"BM_MemcpyRing/{key}"]
            two = f[f"BM_MemcpyTwoBlocks/{key}"]
            # CPU time: the frame path runs on the caller's thread and never
            # waits, so this is its cost even while other processes take turns
            # on the machine's cores.
            ratio = unit["cpu_time"] / cp["cpu_time"]
            rows.append((f"frame {wh} {fmt}: time per frame",
                         f"{unit['cpu_time']:.0f} us", f"memcpy {cp['cpu_time']:.0f} us", f"{ratio:.2f}x",
                         "<= 1.15x", verdict(ratio <= 1.15)))
            notes.append(f"frame {wh} {fmt}: memcpy into two blocks in turn {two['cpu_time']:.0f} us "
                         f"(unit / that {unit['cpu_time'] / two['cpu_time']:.2f}x), into a 64 MiB ring "
                         f"{ring['cpu_time']:.0f} us (unit / that {unit['cpu_time'] / ring['cpu_time']:.2f}x); wall: unit "
                         f"{unit['real_time']:.0f} us, memcpy {cp['real_time']:.0f} us")
        g = _aggregate(pipeline_runs, "BM_")
        for key, wh, fmt in _frame_sizes():
            # Frames pushed into vnxsink, on the thread that runs it as a
            # decoder's or a camera's source pad does, in runs of 32 in turn
            # with runs of the anchor's memcpy from the same rotating sources,
            # each timed on the thread's CPU clock: both see the machine of
            # the same moment. The ratio is the median of the repetitions'.
            paired = g[f"BM_SinkFramePaired/{key}"]
            ratio = paired["ratio"]
            rows.append((f"frame {wh} {fmt} pushed into vnxsink: time per frame",
                         f"{paired['sink_us']:.0f} us", f"memcpy {paired['memcpy_us']:.0f} us", f"{ratio:.2f}x",
                         "<= 1.05x", verdict(0 < ratio <= 1.05)))  # 0: a run too short to pair
            # The same rows run apart, and where the time goes: the base sink
            # without vnxsink, the copy into two blocks in turn that the
            # publication needs (the last frame stays readable while the next
            # is written), and a fakesink making that copy, measured against
            # the anchor as the judged row: the floor of any sink that
            # publishes a copy.
            sink, cp = g[f"BM_SinkFrame/{key}"], g[f"BM_MemcpyRotating/{key}"]
            fake, two = g[f"BM_FakeSinkFrame/{key}"], g[f"BM_MemcpyRotatingTwoBlocks/{key}"]
            copy = g[f"BM_CopySinkFrame/{key}"]
            notes.append(f"frame {wh} {fmt} pushed into vnxsink, sources from a pool of 8 buffers; rows run apart: "
                         f"vnxsink {sink['cpu_time']:.0f} us, memcpy {cp['cpu_time']:.0f} us "
                         f"({sink['cpu_time'] / cp['cpu_time']:.2f}x); fakesink {fake['cpu_time']:.1f} us; memcpy into "
                         f"two blocks in turn {two['cpu_time']:.0f} us; fakesink copying each frame into two blocks "
                         f"{copy['sink_us']:.0f} us, {copy['ratio']:.2f}x of the memcpy in turn with it "
                         f"(vnxsink / that floor {ratio / copy['ratio']:.2f}x)")
            # The same frames handed from another thread through appsrc, as
            # an application feeding a pipeline does: what that hand-off adds.
            app, appfake = g[f"BM_AppsrcSinkFrame/{key}"], g[f"BM_AppsrcFakeSinkFrame/{key}"]
            notes.append(f"frame {wh} {fmt} through appsrc ! vnxsink, pushed from another thread: "
                         f"{app['cpu_time']:.0f} us ({app['cpu_time'] / cp['cpu_time']:.2f}x of memcpy); "
                         f"appsrc ! fakesink {appfake['cpu_time']:.1f} us")

    if "scheduling" in only:
        s = _aggregate(sched_runs, "BM_")
        # The goal is on the 99th percentile: a request starts within 1 ms of
        # being asked for (idle pool) or of its slot freeing (busy pool). Each
        # row's anchor is its direct twin, sample for sample in turn with it:
        # what the machine itself takes to connect and send after the same
        # kind of pause, or right after reading an answer. The ratio compares
        # the tails.
        for name, label, anchor in (
                ("BM_IdleStart", "scheduling: LoadVideoAsync to server, idle pool", "direct after the same pauses"),
                ("BM_FreedSlotStart", "scheduling: freed slot to next start", "direct after an answer")):
            b = s[name]
            rows.append((label, f"p99 {b['p99_ms']:.2f} ms, mean {b['mean_ms']:.2f} ms",
                         f"{anchor}: p99 {b['anchor_p99_ms']:.2f} ms, mean {b['anchor_mean_ms']:.2f} ms",
                         f"{b['p99_ms'] / b['anchor_p99_ms']:.1f}x", "p99 < 1 ms", verdict(b["p99_ms"] < 1.0)))
            notes.append(f"{label}: median {b['p50_ms']:.2f} ms, max {b['max_ms']:.2f} ms; {anchor}: median "
                         f"{b['anchor_p50_ms']:.2f} ms, max {b['anchor_max_ms']:.2f} ms ({b['samples']:.0f} samples "
                         f"each)")
        d = s["BM_DirectRequest"]
        notes.append(f"scheduling: direct connect+send back to back: median {d['p50_ms']:.2f} ms, p99 "
                     f"{d['p99_ms']:.2f} ms, max {d['max_ms']:.2f} ms ({d['samples']:.0f} samples)")

    groups = []
    if "export" in only:
        groups += [("single", single), ("parallel", parallel), (f"{many} at once", crowd)]
    if "tls" in only:
        groups += [("https", tls)]
    for name, data in groups:
        for client, r in data.items():
            notes.append(f"{name} {names.get(client, client)}: walls " +
                         ", ".join(f"{x['wall_s']:.2f}" for x in r["runs"]) +
                         f" s; CPU {r['cpu_s']:.2f} s, simulator CPU {r['sim_cpu_s']:.2f} s (medians)")
    for sessions, data in clip_runs.items():
        for client, r in data.items():
            notes.append(f"clips limit {sessions} {client}: walls " +
                         ", ".join(f"{x['wall_s']:.3f}" for x in r["runs"]) +
                         f" s; CPU {r['cpu_s']:.3f} s, simulator CPU {r['sim_cpu_s']:.3f} s (medians)")

    widths = [max(len(str(row[i])) for row in rows + [("row", "ours", "anchor", "ratio", "goal", "")])
              for i in range(6)]
    line = lambda cells: "| " + " | ".join(str(c).ljust(w) for c, w in zip(cells, widths)) + " |"
    print("machine: " + header)
    print(line(("row", "ours", "anchor", "ratio", "goal", "")))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for row in rows:
        print(line(row))
    print()
    for n in notes:
        print("  " + n)
    print(f"load average after the run: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
