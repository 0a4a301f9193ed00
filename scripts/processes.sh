# Ending what a script started, shared by the end-to-end tests and the
# benchmarks. The sourcing script defines forget_process PID, called for
# each process once it is reaped, and may set end_wait_tenths (tenths of a
# second to wait after TERM before KILL; 50 unless set).

# Whether the process has ended (gone, or a zombie not yet reaped).
process_ended() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  stat=${stat##*) }
  [ "${stat%% *}" = Z ]
}

# Ends those of the processes given that are children of this shell (so
# that a pid the system has since given to another process is never hit):
# TERM, then KILL for any still running after the wait; and reaps them.
end_processes() {
  local pid stat children=() waited=0
  for pid in "$@"; do
    stat=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
    stat=${stat##*) }
    read -r _ parent _ <<<"$stat"
    [ "$parent" = $$ ] && children+=("$pid")
  done
  [ ${#children[@]} -gt 0 ] || return 0
  kill -TERM "${children[@]}" 2>/dev/null || true
  for pid in "${children[@]}"; do
    until process_ended "$pid" || [ "$waited" -ge "${end_wait_tenths:-50}" ]; do
      sleep 0.1
      waited=$((waited + 1))
    done
    process_ended "$pid" || kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    forget_process "$pid"
  done
}
