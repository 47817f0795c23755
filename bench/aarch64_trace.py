#!/usr/bin/env python3
"""What one call of run executes on AArch64, instruction by instruction, under qemu-aarch64.

Shared by bench/aarch64-mca.sh (llvm-mca's core models over the executed instructions) and
bench/count-instructions-aarch64.sh (the AArch64 instruction budget). Both run the aarch64
preset's tamberly_trace (bench/TamberlyTrace.cpp) on the plug-in module under
`qemu-aarch64 -singlestep -d exec,nochain`: one instruction per translation block and no block
chained to the next, so qemu logs every instruction as it executes it, with its address. The
log goes to a pipe (-D /dev/fd/N) and is read as it comes: only the lines between the driver's
markers are kept, and of those only the ones outside the driver, which are exactly the measured
run call's (with what it calls in the C library). One qemu per case, several at a time.

Nothing here knows the engine's functions: the addresses are whatever the built module runs, and
objdump's disassembly of the loaded files says what each one is.
"""
import argparse
import bisect
import concurrent.futures
import fcntl
import math
import os
import re
import shlex
import shutil
import subprocess
import sys
import time

TRACE_LINE = re.compile(rb"^Trace \d+: \S+ \[[0-9a-f]+/([0-9a-f]+)/")
DEFAULT_EMULATOR = ["qemu-aarch64", "-L", "/usr/aarch64-linux-gnu"]
CASES = ("settled", "glide", "closed")
SIZES = (1, 4, 16, 64, 256, 1024)
PIPE_BYTES = 1 << 20


def tool(name):
    path = shutil.which(name)
    if path is None:
        sys.exit(f"{name} is missing (see scripts/common.sh for the packages)")
    return path


def marker_addresses(driver):
    """The addresses of tamberly_trace_begin and tamberly_trace_end in the (fixed-address) driver."""
    out = subprocess.run([tool("aarch64-linux-gnu-nm"), driver], capture_output=True, text=True, check=True).stdout
    found = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2] in ("tamberly_trace_begin", "tamberly_trace_end"):
            found[parts[2]] = int(parts[0], 16)
    if len(found) != 2:
        sys.exit(f"{driver} has no tamberly_trace_begin/tamberly_trace_end symbols")
    return found["tamberly_trace_begin"], found["tamberly_trace_end"]


def iter_lines(head, stream):
    """The lines of head followed by what stream gives."""
    pending = head
    while True:
        lines = pending.split(b"\n")
        pending = lines.pop()
        yield from lines
        chunk = stream.read(PIPE_BYTES)
        if not chunk:
            if pending:
                yield pending
            return
        pending += chunk



def chunks(log):
    """The log's bytes as qemu writes them into the pipe, until it closes it."""
    while True:
        chunk = log.read(PIPE_BYTES)
        if not chunk:
            return
        if len(chunk) < PIPE_BYTES // 2:
            time.sleep(0.002)
        yield chunk

def trace_one(job):
    """Runs the driver for one case under qemu; returns (case, frames, pcs, objects)."""
    emulator, driver, module, case, frames, begin, end = job
    read_end, write_end = os.pipe()
    # qemu writes its log a line at a time: a large pipe, read only when it has filled up a
    # good deal, spares both sides most of the wake-ups.
    try:
        fcntl.fcntl(write_end, 1031, PIPE_BYTES)  # F_SETPIPE_SZ
    except OSError:
        pass
    command = emulator + ["-singlestep", "-d", "exec,nochain", "-D", f"/dev/fd/{write_end}",
                          driver, module, f"{case}:{frames}"]
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, pass_fds=(write_end,))
    os.close(write_end)
    begin_tag = b"/%016x/" % begin
    end_tag = b"/%016x/" % end
    # Until the marker, the log is only searched (most of it is the warm-up); from there on it
    # is read line by line up to the end marker.
    pcs, calls, kept = [], 0, b""
    with os.fdopen(read_end, "rb", buffering=0) as log:
        for chunk in chunks(log):
            data = kept + chunk
            at = data.find(begin_tag)
            if at < 0:
                kept = data[-len(begin_tag):]
                continue
            calls += 1
            rest = data[data.index(b"\n", at) + 1:] if b"\n" in data[at:] else b""
            for line in iter_lines(rest, log):
                if end_tag in line:
                    break
                m = TRACE_LINE.match(line)
                if m:
                    pcs.append(int(m.group(1), 16))
            # The rest of the log (cleanup, exit) is read and dropped.
            for _ in chunks(log):
                pass
            break
    stdout, stderr = process.communicate()
    if process.returncode != 0 or calls != 1:
        sys.exit(f"{' '.join(command)} failed ({process.returncode}, {calls} marked calls):\n"
                 + stderr.decode(errors="replace")[-4000:])
    objects = []
    for line in stdout.decode().splitlines():
        parts = line.split()
        if parts and parts[0] == "object":
            objects.append((parts[1], int(parts[2], 16), int(parts[3], 16), int(parts[4], 16)))
    # Only the call's own instructions: everything the driver executes between its markers (the
    # marker's return, the indirect call and its return) is left out.
    driver_real = os.path.realpath(driver)
    own = [(s, e) for path, _, s, e in objects if os.path.realpath(path) == driver_real]
    pcs = [pc for pc in pcs if not any(s <= pc < e for s, e in own)]
    return case, frames, pcs, objects


def trace_calls(driver, module, cases, jobs, emulator=None):
    """{(case, frames): (pcs, objects)} for each (case, frames), jobs qemu processes at a time."""
    emulator = emulator or DEFAULT_EMULATOR
    begin, end = marker_addresses(driver)
    work = [(emulator, driver, module, c, n, begin, end) for c, n in cases]
    # The longest first, so that the pool ends together.
    work.sort(key=lambda w: w[4] == 1, reverse=True)
    results = {}
    with concurrent.futures.ProcessPoolExecutor(max_workers=max(1, jobs)) as pool:
        for case, frames, pcs, objects in pool.map(trace_one, work):
            results[(case, frames)] = (pcs, objects)
    return results


# ---- Disassembly ---------------------------------------------------------------------------------

class Disassembly:
    """objdump's text of every executed address, by the file each one lies in."""

    def __init__(self, objects, sysroot="/usr/aarch64-linux-gnu"):
        self.sysroot = sysroot
        self.segments = sorted((start, end, path, bias) for path, bias, start, end in objects)
        self.starts = [s[0] for s in self.segments]
        self.files = {}

    def host_path(self, path):
        # qemu's -L: a guest path is looked for under the sysroot first.
        for candidate in (self.sysroot + path if path.startswith("/") else None, path):
            if candidate and os.path.isfile(candidate):
                return candidate
        sys.exit(f"cannot find {path} (nor under {self.sysroot})")

    def file_text(self, path):
        if path not in self.files:
            out = subprocess.run([tool("aarch64-linux-gnu-objdump"), "-d", "--no-show-raw-insn", "-z",
                                  self.host_path(path)], capture_output=True, text=True, check=True).stdout
            text = {}
            for line in out.splitlines():
                m = re.match(r"^\s+([0-9a-f]+):\t(.*)$", line)
                if m:
                    text[int(m.group(1), 16)] = m.group(2)
            self.files[path] = text
        return self.files[path]

    def where(self, pc):
        i = bisect.bisect_right(self.starts, pc) - 1
        if i < 0 or not self.segments[i][0] <= pc < self.segments[i][1]:
            sys.exit(f"address {pc:#x} lies in no loaded object's code")
        return self.segments[i][2], pc - self.segments[i][3]

    def instruction(self, pc):
        path, address = self.where(pc)
        text = self.file_text(path).get(address)
        if text is None:
            sys.exit(f"objdump shows no instruction at {address:#x} of {path}")
        return text


PC_RELATIVE = {"b", "bl", "cbz", "cbnz", "tbz", "tbnz", "adr", "adrp"}


def for_mca(text):
    """objdump's spelling of one instruction as LLVM's assembler reads it: a PC-relative
    operand (a branch target, a literal's address) becomes a label, comments go."""
    text = re.sub(r"\s*<[^>]*>", "", text.split("//")[0]).strip()
    mnemonic, _, operands = text.partition("\t")
    mnemonic = mnemonic.strip()
    ops = [o.strip() for o in operands.split(",")] if operands.strip() else []
    relative = mnemonic in PC_RELATIVE or mnemonic.startswith("b.") or (
        mnemonic in ("ldr", "ldrsw", "prfm") and ops and not ops[-1].startswith("[") and
        re.fullmatch(r"[0-9a-f]+", ops[-1]))
    if relative and ops and re.fullmatch(r"(0x)?[0-9a-f]+", ops[-1]):
        ops[-1] = ".Lt"
    return mnemonic + (" " + ", ".join(ops) if ops else "")


# ---- Loops -----------------------------------------------------------------------------------------

def steady_loop(pcs):
    """The loop the call spends itself in, from the executed addresses alone. Every taken
    backward branch (to an address at or below its own) closes a loop. An iteration runs from the
    branch's target, reached by the taken branch, to the branch's next execution, taken again or
    falling through out of the loop (and never through the target in between). Of the loops whose
    iterations hold at least half the call's instructions, the one with the most iterations: the
    innermost of them. Returns (iterations, passes): the iterations as (first, last) indexes into
    pcs, in execution order, and how many times the loop was run through in all (each activation's
    first pass, from the loop's entry, counts too but is not among the iterations, its start being
    the compiler's business); None when no loop holds half the call."""
    at = {}
    for i, pc in enumerate(pcs):
        at.setdefault(pc, []).append(i)
    best = None
    seen = set()
    for i in range(len(pcs) - 1):
        branch, target = pcs[i], pcs[i + 1]
        if not (target <= branch and branch - target < 1 << 20) or (branch, target) in seen:
            continue
        seen.add((branch, target))
        branches, targets = at[branch], at[target]
        iterations, activations, open_run = [], 0, False
        for k, j in enumerate(branches):
            taken = j + 1 < len(pcs) and pcs[j + 1] == target
            if not open_run:
                if taken:
                    activations += 1
                    open_run = True
                continue
            # An iteration began after the previous execution of the branch, which was taken.
            start = branches[k - 1] + 1
            inner = bisect.bisect_right(targets, start) < len(targets) and targets[bisect.bisect_right(targets, start)] <= j
            if not inner:
                iterations.append((start, j))
            open_run = taken and not inner
            if taken and inner:
                activations += 1
                open_run = True
        covered = sum(last - first + 1 for first, last in iterations)
        if not iterations or covered * 2 < len(pcs):
            continue
        passes = len(iterations) + activations
        key = (passes, -covered)
        if best is None or key > best[0]:
            best = (key, iterations, passes)
    if best is None:
        return None
    return best[1], best[2]


# ---- llvm-mca ----------------------------------------------------------------------------------------

def mca_cycles(lines, cpu, iterations):
    text = ".Lt:\n" + "\n".join(lines) + "\n"
    r = subprocess.run([tool("llvm-mca-14"), "-mtriple=aarch64-linux-gnu", f"-mcpu={cpu}",
                        f"-iterations={iterations}", "-summary-view", "-instruction-info=false",
                        "-resource-pressure=false"], input=text, capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit(f"llvm-mca-14 -mcpu={cpu} failed:\n{r.stderr[-3000:]}")
    cycles = int(re.search(r"Total Cycles:\s+(\d+)", r.stdout).group(1))
    return cycles / iterations


STACK_ACCESS = re.compile(r"\[sp\b")


def stack_traffic(lines):
    """(loads, stores) addressed from the stack pointer: values spilled and reloaded, arrays
    kept on the stack."""
    loads = stores = 0
    for line in lines:
        if STACK_ACCESS.search(line):
            mnemonic = line.split()[0]
            if mnemonic.startswith("ld"):
                loads += 1
            elif mnemonic.startswith("st"):
                stores += 1
    return loads, stores


def loop_key(pcs, iterations, disassembly):
    """Where a steady loop lies, as file offsets of its target and branch: the same in every
    call of one module, whatever its load address."""
    first, last = iterations[0]
    return disassembly.where(pcs[first]), disassembly.where(pcs[last])


def model(driver, module, cases, cpus, jobs, emulator, save):
    """{(case, frames): row} for one module: the whole call and its steady loop on each model."""
    traces = trace_calls(driver, module, cases, jobs, emulator)
    rows = {}
    disassembly = None
    # llvm-mca runs as jobs processes at a time too.
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=max(1, jobs))
    for case, frames in cases:
        pcs, objects = traces[(case, frames)]
        if disassembly is None:
            disassembly = Disassembly(objects)
        lines = [for_mca(disassembly.instruction(pc)) for pc in pcs]
        row = {"instructions": len(pcs), "call": {cpu: pool.submit(mca_cycles, lines, cpu, 1) for cpu in cpus},
               "loop": None}
        loop = steady_loop(pcs)
        if loop is not None:
            iterations, passes = loop
            body = [line for first, last in iterations for line in lines[first:last + 1]]
            loads, stores = stack_traffic(body)
            row["loop"] = {"key": loop_key(pcs, iterations, disassembly), "passes": passes, "count": len(iterations),
                           "lengths": [last - first + 1 for first, last in iterations],
                           "cycles": {cpu: pool.submit(mca_cycles, body, cpu, 1) for cpu in cpus},
                           "stack": (loads / len(iterations), stores / len(iterations)), "frames": None}
        rows[(case, frames)] = row
        if save:
            os.makedirs(save, exist_ok=True)
            with open(os.path.join(save, f"{case}-{frames}.s"), "w") as f:
                for pc, line in zip(pcs, lines):
                    path, address = disassembly.where(pc)
                    f.write(f"{line:<56} // {os.path.basename(path)}+{address:#x}\n")
    for row in rows.values():
        row["call"] = {cpu: future.result() for cpu, future in row["call"].items()}
        if row["loop"] is not None:
            loop = row["loop"]
            loop["cycles"] = {cpu: future.result() / loop["count"] for cpu, future in loop["cycles"].items()}
    pool.shutdown()
    # A loop's frames per pass, from two sizes of one case whose steady loop is the same loop
    # (the same branch to the same target): the extra frames over the extra passes. The trace
    # says how often a loop ran, not how many frames a pass does, and what the call does before
    # and after the loop cancels out.
    for (case, frames), row in rows.items():
        loop = row["loop"]
        if loop is None:
            continue
        others = [(n, r["loop"]["passes"]) for (c, n), r in rows.items()
                  if c == case and n != frames and r["loop"] is not None and r["loop"]["key"] == loop["key"]
                  and r["loop"]["passes"] != loop["passes"]]
        if others:
            n, passes = max(others)
            loop["frames"] = (n - frames) / (passes - loop["passes"])
    return rows


def print_model(title, rows, cpus):
    names = [c.replace("cortex-", "").upper() for c in cpus]
    print(title)
    print(f"  {'case':<8} {'frames':>6} {'instr/call':>10}" + "".join(f" {n + ' c/frame':>12}" for n in names))
    for (case, frames), row in rows.items():
        print(f"  {case:<8} {frames:>6} {row['instructions']:>10}" +
              "".join(f" {row['call'][cpu] / frames:>12.1f}" for cpu in cpus))
    print("  Steady loop: the innermost loop whose passes hold half the call's instructions or more; passes in the")
    print("  call, instructions per pass, frames per pass (from a larger call's extra passes), model cycles per pass")
    print("  and per frame, loads and stores addressed from the stack per pass.")
    print(f"  {'case':<8} {'frames':>6} {'passes':>6} {'instr/pass':>11} {'frames/pass':>11}" +
          "".join(f" {n + ' c/pass':>11}" for n in names) + "".join(f" {n + ' c/frame':>11}" for n in names) +
          f" {'sp ld/st':>9}")
    for (case, frames), row in rows.items():
        loop = row["loop"]
        text = f"  {case:<8} {frames:>6}"
        if loop is None:
            print(text + "   none")
            continue
        lengths = loop["lengths"]
        spread = f"{min(lengths)}" if min(lengths) == max(lengths) else f"{min(lengths)}-{max(lengths)}"
        per = loop["frames"]
        text += f" {loop['passes']:>6} {spread:>11} {('%.1f' % per) if per else '-':>11}"
        text += "".join(f" {loop['cycles'][cpu]:>11.1f}" for cpu in cpus)
        text += "".join((f" {loop['cycles'][cpu] / per:>11.1f}" if per else f" {'-':>11}") for cpu in cpus)
        print(text + f" {'%.0f/%.0f' % loop['stack']:>9}")


def mca_main(args):
    cpus = [f"cortex-{c}" for c in args.cpus.split(",")]
    cases = parse_cases(args.cases)
    ours = model(args.driver, args.module, cases, cpus, args.jobs, args.emulator, args.save)
    print(f"AArch64, the executed path of run: one call per case traced under qemu-aarch64 (one instruction per "
          f"block) and fed to llvm-mca-14 in execution order")
    print_model(f"{args.label} ({os.path.relpath(args.module)}):", ours, cpus)
    if args.baseline_module:
        base = model(args.driver, args.baseline_module, cases, cpus, args.jobs, args.emulator,
                     args.save and os.path.join(args.save, "baseline"))
        print_model(f"{args.baseline_label} ({os.path.relpath(args.baseline_module)}):", base, cpus)
        names = [c.replace("cortex-", "").upper() for c in cpus]
        print(f"{args.label} against {args.baseline_label}, whole calls (ratios above 1: {args.label} costs more):")
        print(f"  {'case':<8} {'frames':>6} {'instructions':>20} {'ratio':>6}" +
              "".join(f" {n + ' c/frame':>18} {'ratio':>6}" for n in names))
        for key, row in ours.items():
            other = base[key]
            text = f"  {key[0]:<8} {key[1]:>6} {row['instructions']:>9} / {other['instructions']:<8} " \
                   f"{row['instructions'] / other['instructions']:>6.2f}"
            for cpu in cpus:
                a, b = row["call"][cpu] / key[1], other["call"][cpu] / key[1]
                text += f" {a:>8.1f} / {b:<7.1f} {a / b:>6.2f}"
            print(text)
    print("llvm-mca cannot model branches: each call's executed instructions are fed to it as one straight "
          "sequence, every branch where it ran. Model figures for these cores, not measurements of a board.")


TOLERANCE = 3  # per cent over its budget line that fails a case


def read_budget(path):
    budget, meta = {}, {}
    with open(path) as f:
        for line in f:
            if line.startswith("#"):
                key, _, value = line[1:].partition(":")
                meta[key.strip()] = value.strip()
            elif line.strip():
                case, frames, count = line.split()
                budget[(case, int(frames))] = int(count)
    return budget, meta


def count_main(args):
    cases = parse_cases(args.cases)
    budget = {}
    if os.path.isfile(args.budget):
        budget, _ = read_budget(args.budget)
    elif args.check:
        print(f"FAILED: no budget file {args.budget}: write one with --write-budget")
        return 1
    traces = trace_calls(args.driver, args.module, cases, args.jobs, args.emulator)
    print(f"AArch64 instructions per run call, traced under qemu-aarch64: {os.path.relpath(args.module)}")
    print(f"{'case':<8} {'frames':>6} {'instr/call':>10} {'instr/frame':>11} {'budget':>10} {'change':>8}")
    over, missing, last = [], [], {}
    for case, frames in cases:
        count = len(traces[(case, frames)][0])
        text = f"{case:<8} {frames:>6} {count:>10} {count / frames:>11.2f}"
        if (case, frames) in budget:
            change = 100.0 * (count / budget[(case, frames)] - 1.0)
            text += f" {budget[(case, frames)]:>10} {change:>+7.2f}%"
            if change > TOLERANCE:
                text += "  OVER BUDGET"
                over.append((case, frames))
        else:
            text += f" {'-':>10} {'':>8}"
            missing.append((case, frames))
        if case in last and last[case][0] < frames and count < last[case][1]:
            text += f"  FALLS from {last[case][0]} frames ({last[case][1]})"
        last[case] = (frames, count)
        print(text)
    if args.write_budget:
        # The last commit that changed the engine or the binding: what the counts are of.
        revision = subprocess.run(["git", "-C", os.path.dirname(os.path.abspath(__file__)), "log", "-1",
                                   "--format=%h", "HEAD", "--", "../dsp", "../plugin"], capture_output=True,
                                  text=True).stdout.strip() or "unknown"
        dirty = subprocess.run(["git", "-C", os.path.dirname(os.path.abspath(__file__)), "diff", "--quiet", "HEAD",
                                "--", "../dsp", "../plugin"]).returncode != 0
        compiler = subprocess.run([tool("aarch64-linux-gnu-g++"), "--version"], capture_output=True,
                                  text=True).stdout.splitlines()[0]
        with open(args.budget, "w") as f:
            f.write("# Instructions per run call of the AArch64 build, executed under qemu-aarch64 and counted by\n"
                    "# bench/count-instructions-aarch64.sh: case, frames per call, instructions per call. The\n"
                    f"# instruction_budget_aarch64 test fails when a case costs more than {TOLERANCE} % over its line.\n"
                    "# Rewritten on purpose with --write-budget, and committed.\n")
            f.write(f"# engine and binding: {revision}{' (with uncommitted changes)' if dirty else ''}\n")
            f.write(f"# compiler: {compiler}\n")
            libc = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "libc6-arm64-cross"], capture_output=True,
                                  text=True).stdout.strip()
            f.write(f"# C library: libc6-arm64-cross {libc or 'unknown'}\n")
            for case, frames in cases:
                f.write(f"{case} {frames} {len(traces[(case, frames)][0])}\n")
        print(f"Wrote {args.budget}.")
        return 0
    if args.check:
        if missing:
            print(f"FAILED: {len(missing)} cases have no budget line: rewrite it with --write-budget.")
            return 1
        if over:
            print(f"FAILED: {len(over)} cases cost more than {TOLERANCE} % over their budget.")
            return 1
        print(f"Every case within {TOLERANCE} % of its budget.")
    return 0


def parse_cases(text):
    cases = []
    for item in text.split(","):
        case, _, frames = item.partition(":")
        if case not in CASES + ("subnormal",) or not frames.isdigit() or not 1 <= int(frames) <= 1024:
            sys.exit(f"--cases: {item!r} is not CASE:FRAMES (CASE settled, glide, closed or subnormal)")
        cases.append((case, int(frames)))
    return cases


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("mode", choices=["mca", "count"])
    parser.add_argument("--driver", required=True)
    parser.add_argument("--module", required=True)
    parser.add_argument("--emulator", type=shlex.split, default=None,
                        help="the emulator command (default: qemu-aarch64 -L /usr/aarch64-linux-gnu)")
    parser.add_argument("--jobs", type=int, default=min(6, os.cpu_count() or 1))
    parser.add_argument("--cases", default=",".join(f"{c}:{n}" for c in CASES for n in SIZES))
    parser.add_argument("--cpus", default="a53,a55,a57")
    parser.add_argument("--label", default="this tree")
    parser.add_argument("--baseline-module")
    parser.add_argument("--baseline-label", default="baseline")
    parser.add_argument("--save", help="write each call's executed instructions to DIR/CASE-FRAMES.s")
    parser.add_argument("--budget")
    parser.add_argument("--check", action="store_true")
    parser.add_argument("--write-budget", action="store_true")
    args = parser.parse_args()
    args.driver = os.path.abspath(args.driver)
    args.module = os.path.abspath(args.module)
    if args.baseline_module:
        args.baseline_module = os.path.abspath(args.baseline_module)
    if args.mode == "mca":
        mca_main(args)
    else:
        return count_main(args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
