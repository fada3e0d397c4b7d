# One benchmark run's ratios to the floor as bars: one bar per variant, grouped by
# row, on a log scale on which the floor is the line at 1. For Bulk, a rate, a bar
# above the line is faster than the floor; for every other row it is slower or bigger.
#   gnuplot -e "data='FILE'; out='FILE.svg'; heading='...'" bench/ratios.gp
# data: tab-separated lines of x position, ratio, variant, the row's name (on the first
# bar of a row, else empty), and 1 for the project's own variant, else 0.
set terminal svg size 1000,520 dynamic font "sans,12" background "white"
set output out
set datafile separator "\t"
set title heading
set logscale y 2
set yrange [0.25:32]
set ylabel "ratio to the floor (log scale)"
set grid ytics
set key off
set style fill solid 0.85 border -1
set xtics rotate by -35 left nomirror font ",10"
set ytics nomirror
set bmargin 8
set offsets 0.8, 0.8, 0, 0

plot data using 1:2:($1 - 0.4):($1 + 0.4):(1):2:($5 > 0 ? 0xee7733 : 0x4477aa):xtic(3) \
         with boxxyerror lc rgb variable, \
     data using 1:(22):4 with labels left offset -1.5,0, \
     1 with lines lc rgb "#cc3311" lw 2 dt 2
