"""CMakePresets.json's presets of the builds of a kind and of their heaps'
probes, rendered from the registry's entries.

    python3 -m compare_heaps.presets   (renders them into CMakePresets.json)"""

import json
import os
import sys

from .registry import BUILDS, CLANG, HEAPS, ROOT


PRESETS = os.path.join(ROOT, "CMakePresets.json")


def toolchain_settings(build):
    """What the build's toolchain file is given: a cross build's triple is
    where Debian puts its libraries; musl's and klibc's packages are the architecture's;
    WebAssembly's clang is the one whose packages it installs."""
    derived = {"cross-linux": (("cross_triple", build.triple),), "musl": (("musl_deb_arch", build.arch),),
               "klibc": (("klibc_deb_arch", build.arch),), "wasi": (("clang_version", CLANG),)}
    return dict(derived.get(build.kind, ()), **dict(build.toolchain))


def kind_presets():
    """(preset, title, kind, toolchain settings) of each build of a kind, each
    followed by those of the heaps whose probes its toolchain file makes."""
    made = []
    for b in BUILDS.values():
        if b.kind:
            made.append((b.preset, b.title, b.kind, toolchain_settings(b)))
            made += [(dict(h.probes)[b.name], f"{b.title}, with {h.title}", b.kind,
                      dict(toolchain_settings(b), **dict(h.toolchain), heap_linked=h.linked_symbol))
                     for h in HEAPS.values() if h.toolchain and b.name in dict(h.probes)]
    return made


def kind_preset(preset):
    """Whether the preset is a kind's: hidden, and named after its toolchain file."""
    return preset.get("hidden") and preset.get("toolchainFile") == f"${{sourceDir}}/cmake/{preset['name']}.cmake"


def rendered_presets(presets):
    """CMakePresets.json's presets with those of the builds of a kind, and of
    their heaps' probes, as their entries here make them, in the registry's
    order where theirs were. What it renders it owns whole: every preset
    that inherits a kind's, and every build preset of one, is replaced, so
    that an entry taken out here leaves none of its presets behind, and no
    build preset that names a configure preset no longer there."""
    rendered = kind_presets()
    kinds = {p["name"] for p in presets["configurePresets"] if kind_preset(p)}
    owned = {p["name"] for p in presets["configurePresets"] if p.get("inherits") in kinds and not p.get("hidden")}
    configure = [{"name": name, "displayName": title, "inherits": kind, "cacheVariables": toolchain}
                 for name, title, kind, toolchain in rendered]
    build = [{"name": name, "configurePreset": name} for name, *_ in rendered]
    owned |= {name for name, *_ in rendered}
    out = dict(presets)
    for kind, entries, own in (("configurePresets", configure, lambda p: p["name"] in owned and not p.get("hidden")),
                               ("buildPresets", build, lambda p: p.get("configurePreset") in owned)):
        kept = [p for p in presets[kind] if not own(p)]
        at = next((i for i, p in enumerate(presets[kind]) if own(p)), len(presets[kind]))
        out[kind] = kept[:at] + entries + kept[at:]
    return out


def render_presets():
    """Writes CMakePresets.json again with the presets rendered, replacing it once whole."""
    with open(PRESETS) as f:
        presets = json.load(f)
    with open(PRESETS + ".new", "w") as f:
        f.write(json.dumps(rendered_presets(presets), indent=2) + "\n")
    os.replace(PRESETS + ".new", PRESETS)


if __name__ == "__main__":
    if len(sys.argv) != 1:
        sys.exit("usage: " + __doc__.strip().splitlines()[-1].strip())
    render_presets()
