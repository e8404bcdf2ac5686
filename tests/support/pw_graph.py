#!/usr/bin/python3
"""What the server tests ask of a native PipeWire daemon, from pw-dump's view
of its graph (the environment names the daemon, PIPEWIRE_RUNTIME_DIR).

  pw_graph.py default-sink | default-source   the default's node name
  pw_graph.py configured-sink                 default.configured.audio.sink
  pw_graph.py metadata KEY                    the "name" of KEY in "default"
  pw_graph.py node-id NAME                    the global id of node NAME
  pw_graph.py devices                         "description|in|out" per device
  pw_graph.py stream CLIENT                   the playback stream of CLIENT
  pw_graph.py sink-of STREAM                  the node STREAM plays into
  pw_graph.py mute NAME                       "yes" or "no" (its Props)
  pw_graph.py kesto-nodes                     nodes made by kesto processes
  pw_graph.py clients                         application.name = "..." a client
  pw_graph.py version                         the daemon's version
"""
import json
import os
import subprocess
import sys


def dump():
    out = subprocess.run(["pw-dump", "--no-colors"], capture_output=True, check=False).stdout.decode(errors="replace")
    try:
        return json.loads(out)
    except ValueError:
        return []


def props(o):
    # Nodes and links keep them in their info, metadata at the top.
    return ((o.get("info") or {}).get("props")) or o.get("props") or {}


def nodes(objects):
    return [o for o in objects if o.get("type") == "PipeWire:Interface:Node"]


def metadata_value(objects, key):
    for o in objects:
        if o.get("type") != "PipeWire:Interface:Metadata" or props(o).get("metadata.name") != "default":
            continue
        for entry in o.get("metadata") or []:
            if entry.get("subject") == 0 and entry.get("key") == key:
                value = entry.get("value")
                if isinstance(value, dict):
                    return value.get("name", "")
                try:
                    return json.loads(value).get("name", "")
                except (ValueError, AttributeError, TypeError):
                    return ""
    return ""


def channels(p):
    if str(p.get("audio.channels", "")).isdigit():
        return int(p["audio.channels"])
    position = str(p.get("audio.position", ""))
    return len([x for x in position.replace("[", " ").replace("]", " ").replace(",", " ").split() if x])


def node_by_name(objects, name):
    for o in nodes(objects):
        if props(o).get("node.name") == name:
            return o
    return None


def main(argv):
    objects = dump()
    command = argv[1] if len(argv) > 1 else ""
    if command == "default-sink":
        print(metadata_value(objects, "default.audio.sink"))
    elif command == "default-source":
        print(metadata_value(objects, "default.audio.source"))
    elif command == "configured-sink":
        print(metadata_value(objects, "default.configured.audio.sink"))
    elif command == "metadata":
        print(metadata_value(objects, argv[2]))
    elif command == "node-id":
        o = node_by_name(objects, argv[2])
        print(o["id"] if o else "")
    elif command == "devices":
        # As the backend lists them: the graph's audio nodes in id order; a
        # kesto loopback (of the process given, else of any) both ways.
        own = argv[2] if len(argv) > 2 else ""
        for o in sorted(nodes(objects), key=lambda x: x["id"]):
            p = props(o)
            c = p.get("media.class", "")
            n = channels(p)
            if p.get("kesto.loopback") in (True, "true"):
                if own and p.get("node.name") != "kesto_loopback-" + own:
                    continue
                print("Tovan Audio Device|2|2")
            elif c == "Audio/Sink":
                print("%s|0|%d" % (p.get("node.description", p.get("node.name", "")), n))
            elif c.startswith("Audio/Source"):
                print("%s|%d|0" % (p.get("node.description", p.get("node.name", "")), n))
            elif c == "Audio/Duplex":
                print("%s|%d|%d" % (p.get("node.description", p.get("node.name", "")), n, n))
    elif command == "stream":
        for o in nodes(objects):
            p = props(o)
            if p.get("media.class") == "Stream/Output/Audio" and p.get("application.name") == argv[2]:
                print(o["id"])
                break
    elif command == "sink-of":
        for o in objects:
            if o.get("type") != "PipeWire:Interface:Link":
                continue
            info = o.get("info") or {}
            if str(info.get("output-node-id")) == argv[2]:
                for n in nodes(objects):
                    if n["id"] == info.get("input-node-id"):
                        print(props(n).get("node.name", ""))
                        return 0
    elif command == "mute":
        o = node_by_name(objects, argv[2])
        mute = False
        for entry in ((o or {}).get("info") or {}).get("params", {}).get("Props", []):
            if "mute" in entry:
                mute = entry["mute"]
        print("yes" if mute else "no")
    elif command == "kesto-nodes":
        for o in nodes(objects):
            p = props(o)
            if str(p.get("node.name", "")).startswith("kesto") or p.get("kesto.loopback") in (True, "true"):
                print("%s %s" % (o["id"], p.get("node.name", "")))
    elif command == "clients":
        # As pactl lists them: one line a client.
        for o in objects:
            if o.get("type") == "PipeWire:Interface:Client":
                print('application.name = "%s"' % props(o).get("application.name", ""))
    elif command == "version":
        for o in objects:
            if o.get("type") == "PipeWire:Interface:Core":
                print((o.get("info") or {}).get("version", ""))
                break
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
