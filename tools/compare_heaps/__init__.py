"""compare-heaps: heap_probe under every heap and build, tabulated and drawn.

Imports run one way, in ORDER: a module imports only those before it,
registry first and the command line, cli, last."""

ORDER = ("registry", "version", "presets", "packages", "lists", "report", "wrap", "sizes", "reuse", "binaries",
         "processes", "wine", "inputs", "text", "state", "replay", "probes", "runs", "charts", "targets", "cli")
