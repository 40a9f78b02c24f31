#!/usr/bin/env bash
# tests/ram_tests.txt names the tests that need much RAM with their peak MiB; CMake gives each a
# CTest resource group of that many "ram" slots (cmake/ram_tests.cmake), so that CTest starts them
# only while the machine has the RAM for them.
#   scripts/ram_tests.sh spec FILE [JOBS]      writes CTest's resource file: the MiB the machine has
#                                              free now, less what JOBS unlisted tests and a margin take
#   scripts/ram_tests.sh refresh [BUILD_DIR]   runs the whole suite in BUILD_DIR (build/host by
#                                              default) while sampling each test's memory, then
#                                              rewrites the list
set -euo pipefail
cd "$(dirname "$0")/.."

# A test under this peak is not listed; the resource file keeps this much free for each job.
floor_mib=256
# Kept free beside the listed tests: engines size their RAM tiers by the RAM free (the expert
# source keeps 4 GiB of headroom; with less, tests that count experts read from RAM see them read
# from the file instead), and the samples miss what a process holds between them.
margin_mib=6144

available_mib() { awk '/^MemAvailable:/ { print int($2 / 1024) }' /proc/meminfo; }

case "${1:-}" in
  spec)
    out=${2:?"ram_tests: spec needs the file to write"}
    jobs=${3:-$(nproc)}
    slots=$(( $(available_mib) - margin_mib - jobs * floor_mib ))
    # Every listed test can still run, alone if it must.
    largest=$(awk '/^[0-9]/ && $1 > m { m = $1 } END { print m + 0 }' tests/ram_tests.txt 2>/dev/null || echo 0)
    [ "$slots" -lt "$largest" ] && slots=$largest
    mkdir -p "$(dirname "$out")"
    printf '{ "version": { "major": 1, "minor": 0 },\n  "local": [ { "ram": [ { "id": "0", "slots": %d } ] } ] }\n' \
      "$slots" > "$out"
    ;;
  refresh)
    build=$(cd "${2:-build/host}" && pwd)
    samples=$(mktemp)
    # Every half second: the resident memory of each test's process and of the processes it
    # started, summed; a test's figure is the largest such sum seen while it ran.
    python3 - "$samples" <<'EOF' &
import os, re, sys, time
out, peak = sys.argv[1], {}
stop = out + '.stop'
while not os.path.exists(stop):
    procs = {}
    for pid in filter(str.isdigit, os.listdir('/proc')):
        try:
            stat = open(f'/proc/{pid}/stat').read()
            ppid = int(stat.rsplit(')', 1)[1].split()[1])
            rss = next((int(l.split()[1]) for l in open(f'/proc/{pid}/status') if l.startswith('VmRSS')), 0)
            cmd = open(f'/proc/{pid}/cmdline').read().replace('\0', ' ')
            procs[int(pid)] = (ppid, rss, cmd)
        except (OSError, ValueError, IndexError):
            pass
    sums = {}
    for pid, (ppid, rss, cmd) in procs.items():
        p, name = pid, None
        for _ in range(6):
            if p not in procs:
                break
            m = re.search(r'--gtest_filter=(\S+)', procs[p][2])
            if m:
                name = m.group(1)
                break
            p = procs[p][0]
        if name and rss:
            sums[name] = sums.get(name, 0) + rss
    for name, kib in sums.items():
        peak[name] = max(peak.get(name, 0), kib)
    time.sleep(0.5)
with open(out, 'w') as f:
    for name, kib in peak.items():
        f.write(f'{kib // 1024} {name}\n')
EOF
    sampler=$!
    # Under the present list, so that the run itself does not run out of RAM.
    "$0" spec "$build/ram_resources.json" "$(nproc)"
    run_log=$build/ram_tests_run.log
    # With the C library's huge pages, as scripts/test.sh runs the tests.
    GLIBC_TUNABLES=${GLIBC_TUNABLES:+$GLIBC_TUNABLES:}glibc.malloc.hugetlb=1 \
      ctest --test-dir "$build" -j "$(nproc)" --resource-spec-file "$build/ram_resources.json" >"$run_log" 2>&1 || true
    touch "$samples.stop"
    wait "$sampler"
    # A run that did not get through the suite (CTest itself failed) leaves the list as it was.
    if ! grep -q 'tests passed, .* out of' "$run_log"; then
      rm -f "$samples" "$samples.stop"
      echo "ram_tests: the run did not go through the suite ($run_log); the list is unchanged" >&2
      exit 1
    fi
    grep -q '^100% tests passed' "$run_log" || echo "ram_tests: some tests failed ($run_log); their figures are kept all the same"
    names=$(mktemp)
    ctest --test-dir "$build" -N | awk '/Test +#[0-9]+:/ { print $3 }' > "$names"
    {
      echo "# The tests that need much RAM, with the peak MiB of their processes on one run of the whole"
      echo "# suite (scripts/ram_tests.sh refresh); CTest runs them only while the RAM is free for them."
      awk -v names="$names" -v floor="$floor_mib" 'BEGIN { while ((getline n < names) > 0) known[n] = 1 }
                                                   ($2 in known) && $1 >= floor { print }' "$samples" |
        sort -k1,1nr -k2,2
    } > tests/ram_tests.txt.new
    rm -f "$samples" "$samples.stop" "$names"
    mv tests/ram_tests.txt.new tests/ram_tests.txt
    echo "ram_tests: wrote $(grep -c '^[0-9]' tests/ram_tests.txt) tests to tests/ram_tests.txt"
    ;;
  *)
    echo "usage: scripts/ram_tests.sh spec FILE [JOBS] | refresh [BUILD_DIR]" >&2
    exit 2
    ;;
esac
