#!/usr/bin/env bash
# Draws the benchmark's figures as SVG from scripts/bench.sh's own output. Installs gnuplot
# (Debian's gnuplot-nox) when missing.
#
# plot-bench.sh --peers SVG OUTPUT...   (SVG ending in .png: a PNG)
#   what a user meets: for each tree of bench.sh's "peers" part (10,000 and 100,000 files, the
#   chains), each build and Wine, the whole second run less its 1,000 ms pause beside the NSIS
#   program's RMDir /r and Poco::File::remove's program, medians with their lowest and highest
#   run; and, from the "steps" part, the second run on a small install beside the pause program.
#   The OUTPUTs are one or more runs of bench.sh (each Wine's, say); a row seen twice is drawn once.
#
# plot-bench.sh TODAY_OUTPUT BEFORE_OUTPUT SVG [BEFORE_NAME]
#   the removal's cost per level of the deep chains against their depth, for today's build and
#   for a build measured the same way before (its run of bench.sh with --build-dir), and the wide
#   tree's RemoveTree against Poco::File::remove, rm -rf and, where today's run measured one
#   (--before-build-dir), the build before's RemoveTree.
#   TODAY_OUTPUT   bench.sh's output with the "wide" and "deep" parts
#   BEFORE_OUTPUT  bench.sh's output with the "deep" part for the build before, or TODAY_OUTPUT
#                  itself where that run measured the build before beside it (--before-build-dir)
#   BEFORE_NAME    how the legend names that build (default "the build before")
set -euo pipefail

need_gnuplot() {
  if ! command -v gnuplot >/dev/null; then
    echo "installing gnuplot-nox" >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends gnuplot-nox >/dev/null
  fi
}

if [ "${1:-}" = --peers ]; then
  [ $# -ge 3 ] || { echo "usage: plot-bench.sh --peers SVG OUTPUT..." >&2; exit 2; }
  svg=$2
  shift 2
  for file in "$@"; do [ -f "$file" ] || { echo "no such file: $file" >&2; exit 2; }; done
  need_gnuplot
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  # One data file per tree: "build-and-Wine second low high nsis low high poco low high".
  awk -v dir="$work" '
    match($0, /^peers, [^:]+: /) {
      shape = substr($0, 8, RLENGTH - 9)
      rest = substr($0, RLENGTH + 1)
      if (!match(rest, /\([a-z0-9_]+, Wine [0-9]+\)/)) next
      label = substr(rest, RSTART + 1, RLENGTH - 2)
      peer = substr(rest, 1, RSTART - 2)
      tail = substr(rest, RSTART + RLENGTH)
      if (!match(tail, /[0-9.]+ ms +range [0-9.]+-[0-9.]+ ms/)) next
      split(substr(tail, RSTART, RLENGTH), v, /[ -]+/)
      which = peer ~ /^the second run/ ? 1 : peer ~ /^NSIS/ ? 2 : 3
      key = shape SUBSEP label
      if ((key, which) in ms) next
      if (!(shape in shapes)) { shapes[shape] = ++nshapes; shape_name[nshapes] = shape }
      if (!(key in labels)) { labels[key] = 1; order[shape] = order[shape] SUBSEP label }
      ms[key, which] = v[1]; low[key, which] = v[4]; high[key, which] = v[5]
      if (tail ~ /ended at the [0-9]+ s limit/) { limit = tail; sub(/^.*ended at the /, "", limit); sub(/ s limit.*$/, "", limit); ended[shape] = limit }
    }
    END {
      for (s = 1; s <= nshapes; ++s) {
        shape = shape_name[s]; file = dir "/peers-" s ".dat"
        n = split(substr(order[shape], 2), list, SUBSEP)
        for (i = 1; i <= n; ++i) {
          key = shape SUBSEP list[i]
          short = list[i]; sub(/, Wine /, " W", short)
          printf "\"%s\"", short > file
          for (w = 1; w <= 3; ++w) {
            if ((key, w) in ms) printf " %s %s %s", ms[key, w], low[key, w], high[key, w] > file
            else printf " NaN NaN NaN" > file
          }
          printf "\n" > file
        }
        # The wide trees first, by their size, then the chains by their depth.
        rank = shape ~ /^chain/ ? 1 : 0
        size = shape; sub(/^chain /, "", size); sub(/ .*$/, "", size); gsub(/,/, "", size)
        print rank "\t" size "\t" file "\t" shape ((shape in ended) ? " (full bars: ended at " ended[shape] " s)" : "")
      }
    }' "$@" | sort -t$'\t' -k1,1n -k2,2n | cut -f3- >"$work/shapes.txt"
  [ -s "$work/shapes.txt" ] || { echo "$* hold no peers rows (run bench.sh with the peers part)" >&2; exit 1; }
  # The small install: the whole second run and the pause program, per build and Wine.
  awk '
    match($0, /^steps, second run on a small install \([a-z0-9_]+, Wine [0-9]+\): /) {
      label = $0; sub(/^steps, second run on a small install \(/, "", label); sub(/\).*$/, "", label)
      what = substr($0, RLENGTH + 1)
      if (!match(what, /[0-9.]+ ms +range [0-9.]+-[0-9.]+ ms/)) next
      split(substr(what, RSTART, RLENGTH), v, /[ -]+/)
      if (what ~ /^the whole second run/) { if (label in sr) next; sr[label] = v[1] " " v[4] " " v[5]; if (!(label in seen)) { seen[label] = 1; order[++n] = label } }
      if (what ~ /^the pause program started/) { if (label in pr) next; pr[label] = v[1] " " v[4] " " v[5] }
    }
    END {
      for (i = 1; i <= n; ++i) {
        if (!(order[i] in pr)) continue
        short = order[i]; sub(/, Wine /, " W", short)
        printf "\"%s\" %s %s\n", short, sr[order[i]], pr[order[i]]
      }
    }' "$@" >"$work/small.dat"
  panels=$(wc -l <"$work/shapes.txt")
  [ -s "$work/small.dat" ] && panels=$((panels + 1))
  columns=$(( panels > 2 ? 3 : panels ))
  rows=$(( (panels + columns - 1) / columns ))
  {
    # A name ending in .png gives a PNG of the same picture.
    case "$svg" in
      *.png) echo "set terminal pngcairo size $((columns * 620)),$((rows * 420 + 40)) noenhanced font 'sans,12' background rgb 'white'" ;;
      *) echo "set terminal svg size $((columns * 620)),$((rows * 420 + 40)) dynamic noenhanced font 'sans,12' background rgb 'white'" ;;
    esac
    echo "set output '$svg'"
    echo "set multiplot layout $rows,$columns title 'Removal as a user meets it: medians, bars from the lowest to the highest run (ms)'"
    echo "set style data histograms"
    echo "set style histogram errorbars gap 1 lw 1"
    echo "set style fill solid 0.8 border -1"
    echo "set boxwidth 0.9"
    echo "set yrange [0:*]"
    echo "set grid ytics"
    echo "set key below horizontal"
    echo "set xtics scale 0"
    while IFS=$'\t' read -r file shape; do
      # The chains on a log scale: the peers' figures there are a hundred times the second run's.
      case "$shape" in
        chain*) echo "set logscale y"; echo "set yrange [10:*]"; echo "set title '$shape, log scale'" ;;
        *) echo "unset logscale y"; echo "set yrange [0:*]"; echo "set title '$shape'" ;;
      esac
      echo "plot '$file' using 2:3:4:xtic(1) title 'second run less 1,000 ms pause' lc rgb '#1b7837', '' using 5:6:7 title 'NSIS RMDir /r' lc rgb '#b2182b', '' using 8:9:10 title 'Poco::File::remove' lc rgb '#2166ac'"
    done <"$work/shapes.txt"
    if [ -s "$work/small.dat" ]; then
      echo "set title 'small install: second run and pause program (axis from 1,000)'"
      echo "unset logscale y"
      echo "set yrange [1000:*]"
      echo "plot '$work/small.dat' using 2:3:4:xtic(1) title 'second run (wall time)' lc rgb '#1b7837', '' using 5:6:7 title 'pause program' lc rgb '#999999'"
    fi
    echo "unset multiplot"
  } >"$work/plot.gp"
  gnuplot "$work/plot.gp"
  echo "wrote $svg"
  exit 0
fi

[ $# -ge 3 ] || { echo "usage: plot-bench.sh TODAY_OUTPUT BEFORE_OUTPUT SVG [BEFORE_NAME]" >&2; exit 2; }
today=$1 before=$2 svg=$3 before_name=${4:-the build before}
for file in "$today" "$before"; do [ -f "$file" ] || { echo "no such file: $file" >&2; exit 2; }; done

need_gnuplot

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# chains FILE PREFIX: one data file per build and Wine, "depth ms-per-level" lines, from the rows
# "removal, chain N deep: RemoveTree (ARCH, Wine W)   X ms   Y ms per level; ...". Prints the
# series made, one "file<TAB>title" line each; a row seen again (the tables repeated at the end of
# a run) is left out.
chains() {
  awk -v dir="$work" -v prefix="$2" -v same="$3" -F'  +' '
    # The build before measured beside this one: its rows name it in the reference column.
    same && /^removal, chain [0-9]+ deep: RemoveTree \(/ && $3 ~ /^the build before/ {
      split($1, words, " "); depth = words[3]
      label = $1; sub(/^.*RemoveTree \(/, "", label); sub(/\).*$/, "", label)
      ms = $3; sub(/^.*RemoveTree /, "", ms); sub(/ ms.*$/, "", ms)
      name = label; gsub(/[^A-Za-z0-9]+/, "-", name)
      file = dir "/" prefix "-" name ".dat"
      if ((file, depth) in done) next
      done[file, depth] = 1
      printf "%d %.3f\n", depth, ms / (depth + 2) > file
      if (!(file in seen)) { seen[file] = 1; order[++n] = file; titles[file] = label }
      next
    }
    !same && /^removal, chain [0-9]+ deep: RemoveTree \(/ && $3 ~ / per level/ {
      split($1, words, " "); depth = words[3]
      label = $1; sub(/^.*RemoveTree \(/, "", label); sub(/\).*$/, "", label)
      per = $3; sub(/ ms per level.*$/, "", per)
      name = label; gsub(/[^A-Za-z0-9]+/, "-", name)
      file = dir "/" prefix "-" name ".dat"
      if ((file, depth) in done) next
      done[file, depth] = 1
      print depth, per > file
      if (!(file in seen)) { seen[file] = 1; order[++n] = file; titles[file] = label }
    }
    END { for (i = 1; i <= n; ++i) print order[i] "\t" titles[order[i]] }' "$1"
}
today_series=$(chains "$today" today "")
same=""
[ "$(realpath "$today")" = "$(realpath "$before")" ] && same=1
before_series=$(chains "$before" before "$same")
[ -n "$today_series" ] || { echo "$today holds no chain rows (run bench.sh with the deep part)" >&2; exit 1; }
[ -n "$before_series" ] || { echo "$before holds no chain rows" >&2; exit 1; }

# The wide tree: "label RemoveTree Poco rm" per build and Wine; each bench run has its own rm -rf.
awk -F'  +' '
  /^removal, 10,000 files in 200 folders: RemoveTree \(/ {
    label = $1; sub(/^.*RemoveTree \(/, "", label); sub(/\).*$/, "", label)
    rt = $2; sub(/ ms.*$/, "", rt)
    poco = $3; sub(/^.*\) /, "", poco); sub(/ ms.*$/, "", poco)
    # The output of a run repeats its tables together at its end.
    if (label in r) next
    rows[++n] = label; r[label] = rt; p[label] = poco
    wine = label; sub(/^.*, /, "", wine); rowwine[label] = wine
  }
  /^removal, same tree: RemoveTree \(/ && $3 ~ /^the build before/ {
    label = $1; sub(/^.*RemoveTree \(/, "", label); sub(/\).*$/, "", label)
    ms = $3; sub(/^.*RemoveTree /, "", ms); sub(/ ms.*$/, "", ms); b[label] = ms; any_before = 1
  }
  /^     wine-/ { split($0, v, " "); current = v[1]; sub(/^wine-/, "", current); sub(/\..*$/, "", current) }
  /^removal, same tree: rm -rf, without Wine/ {
    ms = $2; sub(/ ms.*$/, "", ms); floor["Wine " current] = ms
  }
  END {
    for (i = 1; i <= n; ++i) {
      label = rows[i]
      rm = "NaN"
      if (rowwine[label] in floor) rm = floor[rowwine[label]]
      printf "\"%s\" %s %s %s %s\n", label, r[label], p[label], rm, (label in b) ? b[label] : "NaN"
    }
  }' "$today" >"$work/wide.dat"
[ -s "$work/wide.dat" ] || { echo "$today holds no wide-tree rows (run bench.sh with the wide part)" >&2; exit 1; }

plots=""
while IFS=$'\t' read -r file title; do
  plots+="${plots:+, }'$file' using 1:2 with linespoints lw 2 pt 7 title 'today, $title'"
done <<<"$today_series"
while IFS=$'\t' read -r file title; do
  plots+="${plots:+, }'$file' using 1:2 with linespoints lw 2 dt 2 pt 5 title '$before_name, $title'"
done <<<"$before_series"

# The build before's bar where the run measured it.
wide_before=""
awk '$NF != "NaN" { found = 1 } END { exit !found }' "$work/wide.dat" && wide_before=", '' using 5 title \"RemoveTree, the build before\""
gnuplot <<EOF
set terminal svg size 1100,520 dynamic noenhanced font "sans,12" background rgb "white"
set output "$svg"
set multiplot layout 1,2
set title "Chains of nested folders: cost per level"
set xlabel "depth (levels)"
set ylabel "ms per level (median)"
set logscale y
set key below
set grid
plot $plots
unset logscale y
set title "10,000 files in 200 folders"
set xlabel ""
set ylabel "ms (median)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set boxwidth 0.9
set yrange [0:*]
set key top right box opaque
set xtics rotate by -20
plot "$work/wide.dat" using 2:xtic(1) title "RemoveTree", '' using 3 title "Poco::File::remove", '' using 4 title "rm -rf (no Wine)"$wide_before
unset multiplot
EOF
echo "wrote $svg"
