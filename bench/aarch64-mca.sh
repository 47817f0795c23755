#!/usr/bin/env bash
# Cycles per frame of the engine's inner loops on AArch64 core models (LLVM 14's llvm-mca), from
# the code the aarch64 preset's cross compiler makes of the engine.
#
#   bench/aarch64-mca.sh --loop 'PATTERN:FRAMES' [--loop ...] [--source=FILE]... [--show]
#
# Each dsp/ source of the aarch64 preset (or each --source) is compiled to assembly with exactly
# the flags of that preset (from its compile_commands.json; the preset is configured here, with
# compile commands exported, if it is not yet). In every function whose demangled name matches a
# PATTERN (a Python regular expression, searched), each inner loop (a backward branch to a label
# of the same function, with no unconditional jump out before it and no other such loop inside
# it; conditional branches inside are taken as falling through, as on the common path) is run through llvm-mca-14 for
# -mcpu=cortex-a57 and -mcpu=cortex-a55 (100 iterations; cycles per iteration = Total Cycles /
# 100). FRAMES is how many frames one iteration of that function's loops does. Printed per loop:
# its function, instruction and micro-op counts, cycles per iteration and per frame on each model,
# and the loads from the stack inside it (ldr/ldp/ldur... [sp...]: values spilled and reloaded);
# then cycles per frame summed over every loop listed (a frame passes through each once, as in a
# schedule of stages). --show prints each loop's instructions too.
#
# Today's four-frame groups, settled noise (wet, stereo: what process runs at the default controls):
#   bench/aarch64-mca.sh --loop 'settledCall<true, false>:4'
# These are model figures for those two cores, not measurements of any board.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/aarch64"
loops=()
sources=()
show=0
while [ $# -gt 0 ]; do
  case "$1" in
    --loop) loops+=("$2"); shift ;;
    --loop=*) loops+=("${1#--loop=}") ;;
    --source=*) sources+=("$(realpath "${1#--source=}")") ;;
    --show) show=1 ;;
    *) echo "usage: $0 --loop 'PATTERN:FRAMES' [--loop ...] [--source=FILE]... [--show]" >&2; exit 2 ;;
  esac
  shift
done
[ ${#loops[@]} -gt 0 ] || { echo "usage: $0 --loop 'PATTERN:FRAMES' [--loop ...] [--source=FILE]... [--show]" >&2; exit 2; }
source "$root/scripts/common.sh"
tamberly_install_packages "${TAMBERLY_BUILD_PACKAGES[@]}" "${TAMBERLY_MCA_PACKAGES[@]}" >&2
if [ ! -f "$build/compile_commands.json" ]; then
  tamberly_step "Configuring the aarch64 preset with its compile commands exported" \
    cmake --preset aarch64 -S "$root" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >&2
fi

out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
python3 - "$build/compile_commands.json" "$out" "$show" "${#sources[@]}" "${sources[@]}" "${loops[@]}" <<'EOF'
import json, os, re, shlex, subprocess, sys

commands_file, out, show, nsources = sys.argv[1], sys.argv[2], sys.argv[3] == "1", int(sys.argv[4])
sources = sys.argv[5:5 + nsources]
loop_specs = []
for loop_arg in sys.argv[5 + nsources:]:
    pattern, _, frames = loop_arg.rpartition(":")
    if not pattern or not frames.isdigit() or int(frames) == 0:
        sys.exit(f"--loop {loop_arg!r}: give PATTERN:FRAMES, frames a positive whole number")
    loop_specs.append((re.compile(pattern), int(frames), pattern))

entries = json.load(open(commands_file))
dsp = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(commands_file))), "dsp") + os.sep
chosen = [e for e in entries if (os.path.realpath(e["file"]) in sources if sources else
                                 os.path.realpath(e["file"]).startswith(dsp))]
if not chosen:
    sys.exit("no matching source in " + commands_file)

# Compile each source to assembly with its own flags: -c becomes -S, the object becomes a .s file.
asm_files = []
for e in chosen:
    args = shlex.split(e["command"]) if "command" in e else list(e["arguments"])
    s_file = os.path.join(out, os.path.basename(e["file"]) + ".s")
    fixed, skip = [], False
    for i, a in enumerate(args):
        if skip:
            skip = False
            continue
        if a == "-o":
            fixed += ["-o", s_file]
            skip = True
        elif a == "-c":
            fixed.append("-S")
        else:
            fixed.append(a)
    subprocess.run(fixed, cwd=e["directory"], check=True)
    asm_files.append(s_file)

conditions = "eq|ne|cs|hs|cc|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le|al|nv"
branch = re.compile(r"^\s*(b|b\.?(?:" + conditions + r")|cbn?z|tbn?z)\s+(?:.*,\s*)?(\.L\w+)\s*$")
jump = re.compile(r"^\s*(b|br|ret|brk)(?:\s+(\S+))?\s*$")
label_re = re.compile(r"^(\.L\w+|[A-Za-z_][\w.$]*):")
stack_load = re.compile(r"^\s*(ldr\w*|ldp\w*|ldur\w*|ld1\w*)\s.*\[sp\b")

def functions(path):
    """(mangled name, list of lines) for each function of the assembly file."""
    current, body = None, []
    for line in open(path):
        line = line.rstrip("\n")
        m = re.match(r"^\s*\.type\s+([^,]+),\s*%function", line)
        if m:
            current, body = m.group(1), []
            continue
        if current is not None:
            if re.match(r"^\s*\.size\s+" + re.escape(current) + r",", line):
                yield current, body
                current = None
            else:
                body.append(line)

def demangle(names):
    r = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True, check=True)
    return r.stdout.splitlines()

def is_instruction(line):
    s = line.split("//")[0].strip()
    return bool(s) and not s.startswith(".") and not label_re.match(s)

def inner_loops(body):
    labels = {}
    for i, line in enumerate(body):
        m = label_re.match(line.strip())
        if m:
            labels[m.group(1)] = i
    backward = []
    for j, line in enumerate(body):
        m = branch.match(line.split("//")[0])
        if m and m.group(2) in labels and labels[m.group(2)] < j:
            backward.append((labels[m.group(2)], j, m.group(2)))
    # Out-of-line blocks that jump back into a loop (a rare path, a phase wrap) branch backward
    # too: a loop is a range that control can flow through to its back branch, so none with an
    # unconditional jump or return out of it before the end.
    def leaves(i, j):
        for line in body[i:j]:
            m = jump.match(line.split("//")[0])
            if m and (m.group(2) is None or m.group(2) not in labels or not i <= labels[m.group(2)] <= j):
                return True
        return False
    loops = [(i, j, name) for (i, j, name) in backward if not leaves(i, j)]
    return [(i, j, name) for (i, j, name) in loops
            if not any((i2, j2) != (i, j) and i <= i2 and j2 <= j for (i2, j2, _) in loops)]

def mca(text, cpu):
    r = subprocess.run(["llvm-mca-14", "-mtriple=aarch64-linux-gnu", f"-mcpu={cpu}", "-iterations=100",
                        "-summary-view", "-instruction-info=false", "-resource-pressure=false"],
                       input=text, capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit("llvm-mca-14 failed:\n" + r.stderr + "\non:\n" + text)
    cycles = int(re.search(r"Total Cycles:\s+(\d+)", r.stdout).group(1))
    uops = int(re.search(r"Total uOps:\s+(\d+)", r.stdout).group(1))
    iterations = int(re.search(r"Iterations:\s+(\d+)", r.stdout).group(1))
    return cycles / iterations, uops / iterations

def function_name(demangled):
    """The qualified name with its template arguments, without return type and parameters."""
    depth = 0
    for k, ch in enumerate(demangled):
        if ch == "<":
            depth += 1
        elif ch == ">":
            depth -= 1
        elif ch == "(" and depth == 0 and not demangled[:k].endswith("(anonymous namespace)") and \
                not demangled[k:].startswith("(anonymous namespace)"):
            head = demangled[:k]
            break
    else:
        head = demangled
    depth, start = 0, 0
    for k, ch in enumerate(head):
        if ch == "<":
            depth += 1
        elif ch == ">":
            depth -= 1
        elif ch == " " and depth == 0 and head[k + 1:k + 2] != "(" and not head[:k].endswith("(anonymous"):
            start = k + 1
    return head[start:]

found = []
for path in asm_files:
    funcs = list(functions(path))
    for (mangled, body), name in zip(funcs, demangle([f for f, _ in funcs])):
        for pattern, frames, text in loop_specs:
            if not pattern.search(name):
                continue
            for i, j, label in inner_loops(body):
                lines = [l for l in body[i:j + 1] if is_instruction(l) or label_re.match(l.strip())]
                code = "\n".join(l.split("//")[0].rstrip() for l in lines) + "\n"
                count = sum(1 for l in lines if is_instruction(l))
                loads = sum(1 for l in lines if stack_load.match(l.split("//")[0]))
                a57, uops = mca(code, "cortex-a57")
                a55, _ = mca(code, "cortex-a55")
                found.append((name, os.path.basename(path)[:-2], label, count, uops, a57, a55, frames, loads, code))
            break

if not found:
    sys.exit("no inner loop in a function matching " + ", ".join(t for _, _, t in loop_specs))
print("AArch64, llvm-mca-14 core models (100 iterations); one row per inner loop")
print(f"{'function':<56} {'loop':>6} {'instr':>5} {'uops':>5} {'frames':>6} {'A57 c/iter':>10} {'A55 c/iter':>10} "
      f"{'A57 c/frame':>11} {'A55 c/frame':>11} {'stack loads':>11}")
sum57 = sum55 = 0.0
for name, src, label, count, uops, a57, a55, frames, loads, code in found:
    short = function_name(name).replace("tamberly::", "").replace("(anonymous namespace)::", "")
    clone = re.search(r"\[clone [^\]]*\]", name)
    if clone:
        short += " " + clone.group(0)
    print(f"{short[:56]:<56} {label:>6} {count:>5} {uops:>5.0f} {frames:>6} {a57:>10.1f} {a55:>10.1f} "
          f"{a57 / frames:>11.2f} {a55 / frames:>11.2f} {loads:>11}")
    sum57 += a57 / frames
    sum55 += a55 / frames
    if show:
        print(f"--- {name} ({src}), loop {label}:\n{code}")
print(f"Summed over these {len(found)} loops: {sum57:.2f} cycles per frame on the Cortex-A57 model, "
      f"{sum55:.2f} on the Cortex-A55 model.")
EOF
