#!/usr/bin/python3
"""Runs every benchmark program and writes build/bench/report.html and report.json.

Called by `scripts/bench --report [--quick]` after the Release build. Each
program checks its outputs against its peer's before it times anything and
times ours and the peer back to back in interleaved rounds; this script only
runs them one after the other, keeps their output (build/bench/logs/), reads
the figures they print and sets them against the goals below.

Most programs print one line per measure beginning "BENCH " with a JSON
record (bench/common/bench_report.h); the XML and Base64 programs print text
of their own, read by the two parsers below.
"""
import argparse
import datetime
import html
import json
import os
import re
import statistics
import subprocess
import sys
import time

import matplotlib

matplotlib.use("Agg")
# Text stays text in the SVGs: smaller files, and a reader can search them.
matplotlib.rcParams["svg.fonttype"] = "none"
import matplotlib.pyplot as plt  # noqa: E402

# Goals: measure id -> (">=" or "<=", value, where the goal comes from).
# A ratio's direction is given by the program ("ours/peer time": lower is
# better; "peer/ours time", "pool/libldap rate": higher is better).
GOALS = {
    "threads.mutex_single": ("<=", 1.10, "issue 26"),
    "threads.mutex_threaded": ("<=", 1.10, "issue 26"),
    "threads.wake_p90": ("<=", 1.05, "issue 26, on a quiet machine"),
    "b64.encode_1k": (">=", 1.7, "issue 26"),
    "b64.decode_1k": (">=", 1.7, "issue 26"),
    "b64.encode_1m": (">=", 3.0, "issue 26"),
    "b64.decode_1m": (">=", 3.0, "issue 26"),
    "fxml.config.pugixml": (">=", 0.7, "issue 26"),
    "fxml.log.pugixml": (">=", 0.7, "issue 26"),
    "fxml.big.pugixml": (">=", 0.5, "issue 26"),
    "fxml.cold.pugixml": (">=", 0.6, "issue 26"),
    "fxml.config.libxml2": (">=", 3.0, "issue 26"),
    "fxml.log.libxml2": (">=", 3.0, "issue 26"),
    "fxml.big.libxml2": (">=", 3.0, "issue 26"),
    "lpool.throughput_1": (">=", 1.0, "pool throughput at 1 thread"),
    "lpool.user_cpu": ("<=", 0.5, "issue 26"),
    "dmap.uncached": ("<=", 1.1, "bench_dmap_uncached"),
    "dmap.cached_1": (">=", 1.0, "at the mutex + hash floor"),
}

# name, arguments, arguments in --quick mode (None: skipped), pinned to one
# core (single-threaded programs timing CPU time: no migrations mid-round),
# time limit in seconds (full, quick).
PROGRAMS = [
    ("bench_threads", [], ["--quick"], False, (600, 20)),
    ("bench_ldapasn", [], ["--quick"], True, (600, 15)),
    ("bench_b64", [], ["--quick"], True, (600, 30)),
    ("bench_dmap", [], ["--quick"], True, (900, 25)),
    ("bench_duser", [], [], True, (300, 15)),
    ("bench_lpool", [], ["--quick"], False, (1200, 30)),
    ("bench_dmap_uncached", [], ["--quick"], False, (600, 15)),
    ("bench_certmap", [], ["--quick"], False, (600, 15)),
    ("bench_fxml", [], ["--benchmark_filter=^$"], True, (3600, 110)),
    ("bench_desktop", [], None, False, (300, 0)),
]


def load():
    return [float(x) for x in open("/proc/loadavg").read().split()[:3]]


def machine():
    model = "unknown"
    for line in open("/proc/cpuinfo"):
        if line.startswith("model name"):
            model = line.split(":", 1)[1].strip()
            break
    return {"cpu": model, "cores": os.cpu_count(), "kernel": os.uname().release}


def commit(root):
    def git(*args):
        return subprocess.run(["git", "-C", root, *args], capture_output=True, text=True).stdout.strip()

    rev = git("rev-parse", "HEAD")
    dirty = bool(git("status", "--porcelain", "--untracked-files=no"))
    return {"commit": rev, "subject": git("log", "-1", "--format=%s"), "dirty": dirty}


def summary(values):
    v = sorted(values)
    return {"median": v[len(v) // 2], "min": v[0], "max": v[-1]} if v else None


def measure(mid, program, what, unit, ratio_kind, ours, peer, ratios):
    # A figure a program could not form (a zero share of CPU time) comes as null.
    ours, peer, ratios = ([x for x in v if x is not None] for v in (ours, peer, ratios))
    m = {"id": mid, "program": program, "what": what, "unit": unit, "ratio_kind": ratio_kind, "rounds": len(ratios),
         "ours": statistics.median(ours) if ours else None, "peer": statistics.median(peer) if peer else None,
         "ratio": summary(ratios), "ratios": ratios}
    goal = GOALS.get(mid)
    if goal and m["ratio"]:
        op, value, source = goal
        r = m["ratio"]["median"]
        m["goal"] = {"op": op, "value": value, "source": source, "met": r >= value if op == ">=" else r <= value}
    return m


def parse_bench_lines(program, text):
    measures, series = [], []
    for line in text.splitlines():
        if line.startswith("BENCH "):
            d = json.loads(line[6:])
            if d["id"]:
                measures.append(measure(d["id"], program, d["what"], d["unit"], d["ratio"], d["ours"], d["peer"],
                                        d["ratios"]))
        elif line.startswith("BENCH_SERIES "):
            series.append(json.loads(line[13:]))
    return measures, series


def parse_b64(text):
    """Both output forms: '  encode 1 KB  ours G GB/s  OpenSSL G GB/s  ratio Rx [lo-hi] ...' under the level the
    library picks, or the older '  encode 1 KB: 3.10x'."""
    out = []
    chosen = None
    for line in text.splitlines():
        lvl = re.match(r"level (\S+?),? .*as the library picks it", line)
        if lvl:
            chosen = lvl.group(1)
            continue
        if line.startswith("level "):
            chosen = None
            continue
        m = re.match(r"\s+(encode|decode) 1 (KB|MB)\s+ours\s+([\d.]+) GB/s\s+OpenSSL\s+([\d.]+) GB/s\s+ratio\s+"
                     r"([\d.]+)x \[([\d.]+)-([\d.]+)\]", line)
        if m and chosen:
            op, size = m.group(1), m.group(2)
            mm = measure(f"b64.{op}_1{size[0].lower()}", "bench_b64", f"Base64 {op} 1 {size} ({chosen}) vs OpenSSL",
                         "GB/s", "peer/ours time", [float(m.group(3))], [float(m.group(4))], [])
            mm["ratio"] = {"median": float(m.group(5)), "min": float(m.group(6)), "max": float(m.group(7))}
            mm = finish_goal(mm)
            out.append(mm)
            continue
        m = re.match(r"\s+(encode|decode) 1 (KB|MB): ([\d.]+)x", line)
        if m:
            op, size = m.group(1), m.group(2)
            r = float(m.group(3))
            out.append(measure(f"b64.{op}_1{size[0].lower()}", "bench_b64", f"Base64 {op} 1 {size} vs OpenSSL "
                               "(best rounds, no range)", "", "peer/ours time", [], [], [r]))
    return out


def finish_goal(m):
    goal = GOALS.get(m["id"])
    if goal and m["ratio"]:
        op, value, source = goal
        r = m["ratio"]["median"]
        m["goal"] = {"op": op, "value": value, "source": source, "met": r >= value if op == ">=" else r <= value}
    return m


FXML_DOCS = [("small configuration", "config"), ("1 MB message log", "log"), ("50 MB", "big")]


def parse_fxml(text):
    """'LABEL (N bytes, ours X MB/s median):' then '  warm: pugixml time / ours  Rx  (range a-b, n rounds; goal ...)'."""
    out, sizes = [], []
    doc, doc_bytes, ours_mbs = None, 0, 0.0
    for line in text.splitlines():
        h = re.match(r"(\S.*?) \((\d+) bytes, ours ([\d.]+) MB/s median\):", line)
        if h:
            doc = next((key for prefix, key in FXML_DOCS if h.group(1).startswith(prefix)), None)
            doc = doc or re.sub(r"\W+", "_", h.group(1).lower()).strip("_")
            doc_bytes, ours_mbs = int(h.group(2)), float(h.group(3))
            sizes.append({"doc": doc, "label": h.group(1), "bytes": doc_bytes, "ours_mbs": ours_mbs})
            continue
        m = re.match(r"\s+(.+?)\s+([\d.]+)x\s+\(range ([\d.]+)-([\d.]+), (\d+) rounds", line)
        if not m:
            continue
        what = m.group(1)
        if what.startswith("cold"):
            mid, label = "fxml.cold.pugixml", "XML cold 50 MB file, new process, vs pugixml"
        else:
            peer = "pugixml" if "pugixml" in what else "libxml2" if "libxml2" in what else "copy"
            mid = f"fxml.{doc}.{peer}"
            label = f"XML {sizes[-1]['label'] if sizes else doc}: {what}"
        mm = measure(mid, "bench_fxml", label, "", "copy/in place time" if "copy" in what else "peer/ours time", [],
                     [], [])
        mm["ratio"] = {"median": float(m.group(2)), "min": float(m.group(3)), "max": float(m.group(4))}
        mm["rounds"] = int(m.group(5))
        out.append(finish_goal(mm))
        if sizes and not what.startswith("cold") and peer in ("pugixml", "libxml2"):
            sizes[-1][peer + "_mbs"] = sizes[-1]["ours_mbs"] / float(m.group(2))
    series = []
    if sizes:
        xs = [s["bytes"] for s in sizes]
        series.append({"id": "fxml.throughput", "x_label": "document size (bytes)",
                       "y_label": "warm parse throughput (MB/s, thread CPU time)", "x": xs,
                       "series": {name: [s.get(key) for s in sizes] for name, key in
                                  (("ours", "ours_mbs"), ("pugixml", "pugixml_mbs"), ("libxml2", "libxml2_mbs"))},
                       "labels": [s["label"] for s in sizes]})
    return out, series


def run_program(root, out_dir, name, args, pinned, limit):
    path = os.path.join(root, "build", "bench", "bin", name)
    if not os.path.exists(path):
        return {"program": name, "status": "not built", "seconds": 0}
    cmd = [path, *args]
    if pinned:
        cmd = ["taskset", "-c", str(os.cpu_count() - 1), *cmd]
    start, load_before = time.time(), load()
    print(f"=== {name} {' '.join(args)}", flush=True)
    try:
        # Line-buffered, so a program stopped at its time limit still leaves what it printed.
        p = subprocess.run(["stdbuf", "-oL", *cmd], capture_output=True, text=True, timeout=limit, cwd=root)
        status = "ok" if p.returncode == 0 else f"exit status {p.returncode}"
        stdout, stderr = p.stdout, p.stderr
    except subprocess.TimeoutExpired as e:
        status = f"stopped after its {limit} s limit"
        stdout = (e.stdout or b"").decode(errors="replace") if isinstance(e.stdout, bytes) else (e.stdout or "")
        stderr = (e.stderr or b"").decode(errors="replace") if isinstance(e.stderr, bytes) else (e.stderr or "")
    log = os.path.join(out_dir, "logs", name + ".txt")
    with open(log, "w") as f:
        f.write(f"$ {' '.join(cmd)}\n{stdout}\n--- standard error\n{stderr}")
    seconds = time.time() - start
    print(f"    {status}, {seconds:.0f} s, load {load_before[0]:.1f} -> {load()[0]:.1f}", flush=True)
    return {"program": name, "status": status, "seconds": round(seconds, 1), "args": args, "pinned": pinned,
            "load_before": load_before, "load_after": load(), "stdout": stdout, "log": os.path.relpath(log, out_dir)}


# ---- plots ----

def plot_ratios(measures, path, footer=""):
    shown = [m for m in measures if m.get("ratio") and m.get("goal")]
    shown += [m for m in measures if m.get("ratio") and not m.get("goal")]
    fig, ax = plt.subplots(figsize=(12, 0.42 * len(shown) + 1.6))
    for i, m in enumerate(shown):
        r = m["ratio"]
        g = m.get("goal")
        colour = "#2a7d2a" if g and g["met"] else "#c0392b" if g else "#555555"
        ax.plot([r["min"], r["max"]], [i, i], color=colour, lw=2.5, solid_capstyle="round")
        ax.plot([r["median"]], [i], "o", color=colour, ms=7)
        if g:
            ax.plot([g["value"]], [i], marker="|", color="black", ms=16, mew=2)
        ax.annotate(f"{r['median']:.2f}", (r["max"], i), xytext=(6, -4), textcoords="offset points", fontsize=8)
    ax.set_yticks(range(len(shown)))
    labels = []
    for m in shown:
        better = "higher" if m["ratio_kind"].endswith("rate") or m["ratio_kind"].startswith(("peer/", "floor/")) \
            else "lower"
        what = m["what"] if len(m["what"]) <= 60 else m["what"][:58] + "…"
        labels.append(f"{what}  [{m['ratio_kind']}, {better} is better]")
    ax.set_yticklabels(labels, fontsize=8)
    ax.invert_yaxis()
    ax.set_xscale("log")
    ax.axvline(1.0, color="#999999", lw=0.8, ls="--")
    ax.set_xlabel("ratio (log scale): dot = median of the rounds, bar = range, black tick = goal")
    ax.set_title("Ours against the peer: green goal met, red not met, grey no goal", loc="left", fontsize=11)
    ax.grid(axis="x", which="both", color="#eeeeee")
    # The plot travels alone (the README shows it): it names its run.
    fig.text(0.01, 0.005, footer, fontsize=8, color="#555555", ha="left", va="bottom")
    fig.tight_layout(rect=(0, 0.02, 1, 1))
    fig.savefig(path)
    plt.close(fig)


def plot_series(s, path, logx=False, logy=False, xlabels=None, categorical=None):
    """categorical: tick labels for evenly spaced x positions (percentiles read better that way)."""
    fig, ax = plt.subplots(figsize=(7, 4.2))
    xs = list(range(len(s["x"]))) if categorical else s["x"]
    for name, ys in s["series"].items():
        pts = [(x, y) for x, y in zip(xs, ys) if y is not None]
        if pts:
            ax.plot([p[0] for p in pts], [p[1] for p in pts], "o-", label=name)
    if categorical:
        ax.set_xticks(xs)
        ax.set_xticklabels(categorical)
    if logx:
        ax.set_xscale("log")
    if logy:
        ax.set_yscale("log")
    if xlabels:
        for x, lab in zip(s["x"], xlabels):
            ax.annotate(lab, (x, 0), xycoords=("data", "axes fraction"), xytext=(0, 4), textcoords="offset points",
                        fontsize=7, ha="center", color="#555555")
    ax.set_xlabel(s["x_label"])
    ax.set_ylabel(s["y_label"], fontsize=9)
    ax.grid(color="#eeeeee", which="both")
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


# ---- the page ----

def fmt(v, unit=""):
    if v is None:
        return "—"
    s = f"{v:.3g}" if abs(v) < 100 else f"{v:,.0f}"
    return f"{s} {unit}".strip()


def write_html(report, plots, path):
    e = html.escape
    rows = []
    for m in report["measures"]:
        r, g = m.get("ratio"), m.get("goal")
        verdict = ("<td class=met>met</td>" if g["met"] else "<td class=missed>not met</td>") if g else "<td>—</td>"
        rows.append(
            f"<tr><td>{e(m['what'])}<br><span class=id>{e(m['id'])} · {e(m['program'])}</span></td>"
            f"<td class=n>{fmt(m['ours'], m['unit'])}</td><td class=n>{fmt(m['peer'], m['unit'])}</td>"
            f"<td>{e(m['ratio_kind'])}</td>"
            f"<td class=n><b>{r['median']:.3f}</b></td><td class=n>{r['min']:.3f} – {r['max']:.3f}</td>"
            f"<td class=n>{m['rounds'] or '—'}</td>"
            f"<td class=goal>{e(g['op'] + ' ' + str(g['value'])) if g else '—'}</td>{verdict}</tr>")
    progs = []
    for p in report["programs"]:
        lb, la = p.get("load_before"), p.get("load_after")
        progs.append(f"<tr><td>{e(p['program'])} {e(' '.join(p.get('args', [])))}</td><td>{e(p['status'])}</td>"
                     f"<td class=n>{p['seconds']:.0f} s</td><td>{'pinned' if p.get('pinned') else ''}</td>"
                     f"<td class=n>{f'{lb[0]:.1f} → {la[0]:.1f}' if lb else '—'}</td>"
                     f"<td>{'<a href=' + chr(34) + e(p['log']) + chr(34) + '>output</a>' if p.get('log') else ''}"
                     f"</td></tr>")
    mach, c = report["machine"], report["commit"]
    met = sum(1 for m in report["measures"] if m.get("goal") and m["goal"]["met"])
    goals = sum(1 for m in report["measures"] if m.get("goal"))
    imgs = "".join(f"<figure><img src=\"{e(f)}\" alt=\"{e(cap)}\"><figcaption>{e(cap)}</figcaption></figure>"
                   for f, cap in plots[1:])
    page = f"""<!doctype html>
<html><head><meta charset="utf-8"><title>Benchmarks against peers — {e(c['commit'][:12])}</title>
<style>
body {{ font: 14px/1.45 system-ui, sans-serif; margin: 24px auto; max-width: 1200px; color: #222; padding: 0 16px; }}
h1 {{ font-size: 22px; margin-bottom: 4px; }} h2 {{ font-size: 17px; margin-top: 28px; }}
table {{ border-collapse: collapse; width: 100%; }}
th, td {{ border-bottom: 1px solid #ddd; padding: 4px 8px; text-align: left; vertical-align: top; }}
th {{ background: #f4f4f4; font-weight: 600; }}
td.n {{ text-align: right; white-space: nowrap; font-variant-numeric: tabular-nums; }}
td.goal {{ white-space: nowrap; }} td.met {{ color: #1e6b1e; font-weight: 600; }} td.missed {{ color: #b03020; font-weight: 600; }}
.id {{ color: #888; font-size: 12px; }} .meta td {{ border: none; padding: 1px 8px 1px 0; }}
.warn {{ background: #fff5e0; border: 1px solid #f0c36d; padding: 8px 12px; margin: 12px 0; }}
figure {{ display: inline-block; margin: 8px 12px 8px 0; vertical-align: top; width: 48%; }}
figure.wide {{ width: 100%; }}
figure img {{ width: 100%; border: 1px solid #eee; }} figcaption {{ font-size: 12px; color: #555; }}
</style></head><body>
<h1>Benchmarks against peers</h1>
<table class=meta>
<tr><td>commit</td><td><code>{e(c['commit'])}</code> {'(with uncommitted changes)' if c['dirty'] else ''} — {e(c['subject'])}</td></tr>
<tr><td>machine</td><td>{e(mach['cpu'])}, {mach['cores']} cores, Linux {e(mach['kernel'])}</td></tr>
<tr><td>load average</td><td>{report['load_start'][0]:.2f} at start, {report['load_end'][0]:.2f} at end (1-minute; 5- and 15-minute at end: {report['load_end'][1]:.2f}, {report['load_end'][2]:.2f})</td></tr>
<tr><td>run</td><td>{e(report['started'])}, {report['seconds']:.0f} s, {'--quick (fewer rounds: a first look)' if report['quick'] else 'full'}</td></tr>
<tr><td>goals</td><td>{met} of {goals} met</td></tr>
</table>
{'<p class=warn>The load average is above the number of cores: the machine was shared while this ran, so figures are noisy; ratios come from rounds where ours and the peer ran back to back, which keeps them fairer than the absolute times.</p>' if max(report['load_start'][0], report['load_end'][0]) > mach['cores'] else ''}
<p>Every program checks its outputs against the peer's before it times anything, then times ours and the peer back
to back in rounds, alternating which goes first. The ratio is formed within each round; the table gives the median
and the range over the rounds; "ours" and "peer" are each side's median over its own rounds, so on a busy machine
their quotient can differ from the median ratio. Made by <code>scripts/bench --report</code>; the same figures are in
<a href="report.json">report.json</a>.</p>
<figure class=wide><img src="{e(plots[0][0])}" alt="ratio per measure"><figcaption>{e(plots[0][1])}</figcaption></figure>
<h2>Measures</h2>
<table><tr><th>measure</th><th>ours</th><th>peer</th><th>ratio</th><th>median</th><th>range</th><th>rounds</th><th>goal</th><th></th></tr>
{''.join(rows)}</table>
<h2>Curves</h2>
{imgs}
<h2>Programs</h2>
<table><tr><th>program</th><th>status</th><th>time</th><th></th><th>load (1 min)</th><th></th></tr>{''.join(progs)}</table>
</body></html>
"""
    with open(path, "w") as f:
        f.write(page)


def render(report, out_dir):
    """Writes the plots, report.json and report.html of a run."""

    plots = [("ratios.svg", "Each measure's ratio: median of the rounds (dot), their range (bar) and the goal "
                            "(black tick)")]
    c, mach = report["commit"], report["machine"]
    footer = (f"commit {c['commit'][:12]}{' + changes' if c['dirty'] else ''} · {report['started']} · "
              f"{mach['cpu']}, {mach['cores']} cores · load average {report['load_start'][0]:.1f} at start, "
              f"{report['load_end'][0]:.1f} at end · {'--quick' if report['quick'] else 'full run'}")
    plot_ratios(report["measures"], os.path.join(out_dir, plots[0][0]), footer)
    for s in report["series"]:
        if s["id"] == "lpool.latency":
            f, cap = "lpool_latency.svg", "Latency of one synchronous search against the canned server: pool and " \
                                          "libldap, by percentile of every sample"
            plot_series(s, os.path.join(out_dir, f), logy=True,
                        categorical=[f"p{x:g}" for x in s["x"]])
        elif s["id"] == "fxml.throughput":
            f, cap = "fxml_throughput.svg", "Warm XML parse throughput against document size: ours, pugixml, libxml2"
            plot_series(s, os.path.join(out_dir, f), logx=True)
        elif s["id"] == "dmap.growth_uniform":
            f, cap = "dmap_growth.svg", "Cached domain lookup cost against the number of names cached (names " \
                                        "asked uniformly), against the std::mutex + std::unordered_map floor"
            plot_series(s, os.path.join(out_dir, f), logx=True)
        elif s["id"] == "dmap.growth_zipf":
            f, cap = "dmap_growth_zipf.svg", "The same, names asked as mail traffic is spread (Zipf)"
            plot_series(s, os.path.join(out_dir, f), logx=True)
        else:
            continue
        plots.append((f, cap))
    report["plots"] = [f for f, _ in plots]
    with open(os.path.join(out_dir, "report.json"), "w") as f:
        json.dump(report, f, indent=1)
    write_html(report, plots, os.path.join(out_dir, "report.html"))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="fewer rounds; skips the JVM benchmark")
    ap.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
    ap.add_argument("--render-only", action="store_true", help="remake the page and plots from report.json")
    ap.add_argument("programs", nargs="*", help="only these programs")
    a = ap.parse_args()
    out_dir = os.path.join(a.root, "build", "bench")
    if a.render_only:
        with open(os.path.join(out_dir, "report.json")) as f:
            render(json.load(f), out_dir)
        return 0
    os.makedirs(os.path.join(out_dir, "logs"), exist_ok=True)
    started, t0 = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S UTC"), time.time()
    report = {"started": started, "quick": a.quick, "machine": machine(), "commit": commit(a.root),
              "load_start": load(), "programs": [], "measures": [], "series": []}
    chosen = [p for p in PROGRAMS if not a.programs or p[0] in a.programs]
    # --quick keeps to its 3 minutes whatever the machine's load: each program
    # gets at most what is left, minus a little for those still to come (the
    # figures of one stopped early are what it printed by then).
    deadline = t0 + 155  # and the build check before it: under 3 minutes in all
    for i, (name, args, quick_args, pinned, limits) in enumerate(chosen):
        if a.quick and quick_args is None:
            report["programs"].append({"program": name, "status": "skipped in --quick", "seconds": 0})
            continue
        limit = limits[0]
        if a.quick:
            later = sum(1 for p in chosen[i + 1:] if p[2] is not None)
            limit = int(max(5, min(limits[1], deadline - time.time() - 6 * later)))
        p = run_program(a.root, out_dir, name, quick_args if a.quick else args, pinned, limit)
        text = p.pop("stdout", "") or ""
        report["programs"].append(p)
        measures, series = parse_bench_lines(name, text)
        if name == "bench_b64" and not measures:
            measures = parse_b64(text)
        if name == "bench_fxml" and not measures:
            measures, series = parse_fxml(text)
        report["measures"] += measures
        report["series"] += series
    report["load_end"], report["seconds"] = load(), time.time() - t0
    render(report, out_dir)
    print(f"wrote {os.path.join(out_dir, 'report.html')} and report.json: "
          f"{sum(1 for m in report['measures'] if m.get('goal') and m['goal']['met'])} of "
          f"{sum(1 for m in report['measures'] if m.get('goal'))} goals met, load "
          f"{report['load_start'][0]:.1f} -> {report['load_end'][0]:.1f}")
    # In --quick a program cut at its share of the 3 minutes gave what it had: not a failure.
    cut = [p["program"] for p in report["programs"] if a.quick and p["status"].startswith("stopped after")]
    failed = [p["program"] for p in report["programs"]
              if p["status"] not in ("ok", "skipped in --quick") and p["program"] not in cut]
    if cut:
        print("stopped at the --quick time limit (figures up to there): " + ", ".join(cut))
    if failed:
        print("did not finish cleanly: " + ", ".join(failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
