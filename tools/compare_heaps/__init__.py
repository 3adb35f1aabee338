"""compare-heaps: heap_probe under every heap and build, tabulated and drawn.

Imports run one way: registry, then lists, report and sizes, binaries, processes and wine,
then runs, text and charts, and the command line, cli, last."""
