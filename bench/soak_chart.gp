# The viewer's resident memory over a soak run (scripts/soak.sh).
# gnuplot -e "samples='build/soak.csv'; chart='build/soak.png'" bench/soak_chart.gp
set datafile separator ","
set terminal pngcairo size 900,420 noenhanced
set output chart
set title "QuillvaneCli during a soak run"
set xlabel "seconds"
set ylabel "resident memory (MiB)"
set y2label "open descriptors"
stats samples using 3 skip 1 nooutput
set y2range [0:STATS_max * 2 + 1]
set y2tics
set ytics nomirror
set key top left
plot samples using 1:($2/1024) skip 1 with lines title "resident memory", \
     samples using 1:3 skip 1 axes x1y2 with steps title "open descriptors"
