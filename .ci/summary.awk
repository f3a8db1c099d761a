# The closing lines of .ci/run, from the output of make test:
#   awk -v stages="plain asan ..." -v status=<make's exit status> -f summary.awk LOG
# A stage's output starts at its "== stage NAME" line. Its counts: ctest's
# "... N tests failed out of M" lines, one per fuzz target from fuzz/run.sh
# ("fuzz NAME: ok ..." or "fuzz NAME: FAILED"), and one per check of a
# stage script ("check NAME: ok" or "check NAME: FAILED"). A stage with
# none did not run, and counts as one failure. The last line is the total.
/^== stage / { stage = $3; started[stage] = 1; next }
stage != "" && /tests failed out of/ {
    failed[stage] += $(NF-5); passed[stage] += $NF - $(NF-5); counted[stage] = 1
}
stage != "" && /^fuzz [^ :]+: ok/ { passed[stage]++; counted[stage] = 1 }
stage != "" && /^fuzz [^ :]+: FAILED/ { failed[stage]++; counted[stage] = 1 }
stage != "" && /^check [^ :]+: ok/ { passed[stage]++; counted[stage] = 1 }
stage != "" && /^check [^ :]+: FAILED/ { failed[stage]++; counted[stage] = 1 }
END {
    n = split(stages, wanted, " ")
    not_run = ""
    for (i = 1; i <= n; i++) {
        s = wanted[i]
        if (counted[s]) {
            printf "ci: stage %s: %d passed, %d failed\n", s, passed[s], failed[s]
            all_passed += passed[s]; all_failed += failed[s]
        } else {
            printf "ci: stage %s: not run%s\n", s, started[s] ? " (started, but gave no result)" : ""
            not_run = not_run (not_run == "" ? "" : ", ") s
            all_failed++
        }
    }
    if (not_run != "") printf "ci: not run, counted as one failure each: %s\n", not_run
    if (status != 0 && all_failed == 0) {
        printf "ci: make test exited with status %d outside any result; counted as one failure\n", status
        all_failed++
    }
    printf "ci: %d passed, %d failed\n", all_passed, all_failed
}
