#!/usr/bin/env python3
"""Checks that the includes of src/ follow the layering of the source tree.

An area is a top-level folder of src/, except that each folder under
src/modules/ is an area of its own. Every area sits on one layer; a file
may include headers of its own area, of areas on lower layers, and of other
areas on its own layer as long as the areas of one layer include each other
without a cycle.

Layers, from the bottom (the README's Layout section shows the same):

  0 base       lib, runtime, json, net
  1 platform   tls, http, docker, containerd, gpu, identity, config, node_lock
  2 framework  module
  3 stores     the model caches and what they stand on: modules/cache,
               modules/weights, modules/model_target, modules/manifest,
               modules/bandwidth, modules/traffic, gateway, handover, and
               bind_policy, which judges every place a container or a
               manifest is given and so includes nothing of modules/
  4 arrival    modules/arrival: how a model arrives in a cache
  5 areas      the other modules/*, and the areas that modules share or
               that serve them: health, engine_metrics, xid_journal,
               discovery, enroll, rgb, args_map, failure_classifier
  6 link       connection
  7 process    main

A new top-level folder must be given a layer here before it builds.

Some areas include nothing of the modules nor of the module framework
(src/modules/, src/module/), whatever their layers say: lib, which all code
stands on, and bind_policy, which judges places for every module. A module's
error is built by the module from what they return. No allow-list entry
lifts this.

A module's headers at the top of its folder are what other modules may
include; a header in one of its subfolders is its own. A module's include
of another module's subfolder header fails unless the edge is declared,
with the reason, in scripts/module-edges.txt (the link and process layers,
which assemble the modules, may include any of their headers).

Known violations are listed, one include edge per line with the reason, in
scripts/layering-allow.txt; they are reported but do not fail the check.
Any other upward include, include cycle between areas of one layer, or
folder without a layer fails it. An allowed edge that no longer occurs is
reported so that it can be taken off the list.

Usage: scripts/check-layering.py [--src DIR] [--allow FILE] [--verbose]
"""

from __future__ import annotations

import argparse
import re
import sys
from collections import defaultdict
from pathlib import Path

LAYERS: list[tuple[str, list[str]]] = [
    ("base", ["lib", "runtime", "json", "net"]),
    ("platform", ["tls", "http", "docker", "containerd", "gpu", "identity", "config", "node_lock"]),
    ("framework", ["module"]),
    ("stores", ["modules/cache", "modules/weights", "modules/model_target", "modules/manifest", "modules/bandwidth",
                "modules/traffic", "gateway", "handover", "bind_policy"]),
    ("arrival", ["modules/arrival"]),
    ("areas", ["modules/*", "health", "engine_metrics", "xid_journal", "discovery", "enroll", "rgb", "args_map",
               "failure_classifier"]),
    ("link", ["connection"]),
    ("process", ["main"]),
]

# Areas that include nothing under these folders (see the module docstring).
MODULE_FREE_AREAS = {"lib", "bind_policy"}
MODULE_FOLDERS = ("modules/", "module/")

SOURCE_SUFFIXES = {".cpp", ".hpp", ".h", ".cc", ".ipp"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def area_of(relative: str) -> str | None:
    parts = relative.split("/")
    if len(parts) < 2:
        return None  # a file at the top of src/ (none today)
    if parts[0] == "modules":
        return "modules/" + parts[1] if len(parts) >= 3 else None
    return parts[0]


def layer_of(area: str) -> int | None:
    for index, (_, areas) in enumerate(LAYERS):
        if area in areas:
            return index
    for index, (_, areas) in enumerate(LAYERS):
        if area.startswith("modules/") and "modules/*" in areas:
            return index
    return None


def is_module_internal(target: str) -> bool:
    """A header in a subfolder of a module's folder."""
    return target.startswith("modules/") and len(target.split("/")) >= 4


def read_allow_list(path: Path) -> dict[tuple[str, str], str]:
    allowed: dict[tuple[str, str], str] = {}
    if not path.exists():
        return allowed
    for number, raw in enumerate(path.read_text().splitlines(), 1):
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        match = re.fullmatch(r"(\S+)\s*->\s*(\S+)", line)
        if not match:
            sys.exit(f"{path}:{number}: expected 'area -> area', got: {raw}")
        allowed[(match.group(1), match.group(2))] = raw
    return allowed


def strongly_connected(nodes: set[str], edges: dict[str, set[str]]) -> list[list[str]]:
    """Tarjan's algorithm; the components with more than one area."""
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    stack: list[str] = []
    on_stack: set[str] = set()
    found: list[list[str]] = []
    counter = 0

    def visit(node: str) -> None:
        nonlocal counter
        index[node] = low[node] = counter
        counter += 1
        stack.append(node)
        on_stack.add(node)
        for succ in sorted(edges.get(node, ())):
            if succ not in index:
                visit(succ)
                low[node] = min(low[node], low[succ])
            elif succ in on_stack:
                low[node] = min(low[node], index[succ])
        if low[node] == index[node]:
            component = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                component.append(member)
                if member == node:
                    break
            if len(component) > 1:
                found.append(sorted(component))

    for node in sorted(nodes):
        if node not in index:
            visit(node)
    return found


def main() -> int:
    root = Path(__file__).resolve().parent.parent
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--src", type=Path, default=root / "src")
    parser.add_argument("--allow", type=Path, default=root / "scripts" / "layering-allow.txt")
    parser.add_argument("--module-edges", type=Path, default=root / "scripts" / "module-edges.txt")
    parser.add_argument("--verbose", action="store_true", help="also list the files of each allowed edge")
    args = parser.parse_args()

    src: Path = args.src
    # (from area, to area) -> ["file: include", ...]
    uses: dict[tuple[str, str], list[str]] = defaultdict(list)
    # (from area, to module) -> ["file: include", ...] of the module's own headers
    internal_uses: dict[tuple[str, str], list[str]] = defaultdict(list)
    areas: set[str] = set()
    problems: list[str] = []

    for path in sorted(src.rglob("*")):
        if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
            continue
        relative = path.relative_to(src).as_posix()
        source_area = area_of(relative)
        if source_area is None:
            continue
        areas.add(source_area)
        for line in path.read_text(errors="replace").splitlines():
            match = INCLUDE.match(line)
            if not match:
                continue
            target = match.group(1)
            if not (src / target).exists():
                continue  # a generated or third-party header
            if source_area in MODULE_FREE_AREAS and target.startswith(MODULE_FOLDERS):
                problems.append(f"src/{source_area} includes nothing of the modules nor of the module "
                                f"framework:\n    {relative}: {target}")
            target_area = area_of(target)
            if target_area is None or target_area == source_area:
                continue
            uses[(source_area, target_area)].append(f"{relative}: {target}")
            if source_area.startswith("modules/") and is_module_internal(target):
                internal_uses[(source_area, target_area)].append(f"{relative}: {target}")

    for area in sorted(areas):
        if layer_of(area) is None:
            problems.append(f"src/{area} has no layer: give it one in scripts/check-layering.py")
    if problems:
        print("\n".join(problems), file=sys.stderr)
        return 1

    allowed = read_allow_list(args.allow)
    declared = read_allow_list(args.module_edges)
    for (source, target), files in sorted(internal_uses.items()):
        if (source, target) not in declared:
            where = "\n    ".join(files)
            problems.append(f"{source} includes headers of {target}'s own (not declared in "
                            f"{args.module_edges.name}):\n    {where}")
    reported: list[str] = []
    same_layer: dict[str, set[str]] = defaultdict(set)

    for (source, target), files in sorted(uses.items()):
        source_layer, target_layer = layer_of(source), layer_of(target)
        if target_layer > source_layer:
            where = "\n    ".join(files)
            if (source, target) in allowed:
                reported.append(f"{source} -> {target}" + (f"\n    {where}" if args.verbose else ""))
            else:
                problems.append(
                    f"upward include {source} ({LAYERS[source_layer][0]}) -> {target} "
                    f"({LAYERS[target_layer][0]}):\n    {where}")
        elif target_layer == source_layer and (source, target) not in allowed:
            same_layer[source].add(target)

    for (source, target) in sorted(allowed):
        if (source, target) in uses and layer_of(target) == layer_of(source):
            where = "\n    ".join(uses[(source, target)])
            reported.append(f"{source} -> {target} (same layer)" + (f"\n    {where}" if args.verbose else ""))

    for component in strongly_connected(set(same_layer) | {t for ts in same_layer.values() for t in ts},
                                        same_layer):
        lines = []
        for source in component:
            for target in sorted(same_layer[source]):
                if target in component:
                    lines.append(f"{source} -> {target}: " + "; ".join(uses[(source, target)][:3]))
        problems.append("include cycle between " + ", ".join(component) + ":\n    " + "\n    ".join(lines))

    stale = [f"{s} -> {t}" for (s, t) in sorted(allowed) if (s, t) not in uses]
    stale += [f"{s} -> {t} ({args.module_edges.name})" for (s, t) in sorted(declared) if (s, t) not in internal_uses]

    if reported:
        print("layering: allowed include edges still to fix (scripts/layering-allow.txt):")
        for line in reported:
            print(f"  {line}")
    if stale:
        print("layering: allowed edges that no longer occur (take them off the list):")
        for line in stale:
            print(f"  {line}")
    if problems:
        print("layering check failed:", file=sys.stderr)
        for problem in problems:
            print(f"  {problem}", file=sys.stderr)
        return 1
    print("layering: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
