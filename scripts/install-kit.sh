#!/usr/bin/env bash
# Makes the install package and the initial configuration of the README's install example from
# the plain build:
#   install-kit.sh BUILD_DIR KIT_DIR RUN_ARTIFACTS RUN_ARTIFACT_KEY RUN_UNITS_COPY
# KIT_DIR/package.zip holds every file of the install table (endpoint/core/InstallLayout.cpp)
# for this machine's architecture: the service, the global artifacts of RUN_ARTIFACTS as the run's
# artifact server serves them, with their manifest signed with RUN_ARTIFACT_KEY (the key the
# run's policy names), the eBPF objects and the licence texts. KIT_DIR/config.yaml is the stored
# configuration the service makes of the run's units (RUN_UNITS_COPY).
set -euo pipefail
build=$1 kit=$2 artifacts=$3 key=$4 units=$5

case "$(uname -m)" in
  x86_64) program=64_Bit_Endpoint_Linux hook=KprobeConnectHook_x64.bpf.o ;;
  aarch64) program=Aarch_64_Bit_Endpoint_Linux hook=KprobeConnectHook_arm64.bpf.o ;;
  *) echo "install-kit: no install package for $(uname -m)" >&2; exit 1 ;;
esac

package=$kit/package
rm -rf "$package" "$kit/package.zip"
mkdir -p "$package"
cp "$build/endpoint/service/norvane-endpoint" "$package/$program"
cp "$build/eBPF/TcFilter.bpf.o" "$build/eBPF/TracepointConnectHook.bpf.o" "$build/eBPF/$hook" "$package/"
"$build/endpoint/agent/artifact-server" --artifacts "$artifacts" --sign-key "$key" --package-out "$package"

# The tree carries no licence texts of its own; the eBPF objects declare the GPL.
commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
cp /usr/share/common-licenses/GPL-2 "$package/GPL-LICENSE.txt"
echo "The eBPF objects in this folder are licensed under the GNU General Public License, version 2 (GPL-LICENSE.txt)." \
  > "$package/LICENSE.txt"
echo "norvane-endpoint built from commit $commit of its source tree; no licence terms ship with that tree." \
  > "$package/ENDPOINT-LICENSE.txt"
echo "norvane-endpoint built from commit $commit; it links the Debian 12 libraries that scripts/setup.sh installs." \
  > "$package/NOTICE.txt"
(cd "$package" && zip -q -X "../package.zip" ./*)

# YAML is a superset of JSON: the configuration is written as indented JSON.
python3 - "$units" "$kit/config.yaml" <<'PY'
import json, sys

units = {unit["type"]: unit for unit in json.load(open(sys.argv[1]))["units"]}
source = dict(units["INPUT"]["config"]["source"])
output = units["OUTPUT"]["config"]
config = {}
if "queue" in source:
    config["queue"] = source.pop("queue")
if "hubrik" in source:
    config["hubrik"] = source.pop("hubrik")
    level = units["INPUT"].get("logLevel", "INFO").lower()
    config["hubrik"].setdefault("agent", {}).setdefault("logging", {})["level"] = level
policy = source.get("policy", {})
if "revision" in policy:
    source["policy"] = {k: v for k, v in policy.items() if k != "revision"}
    config["revision"] = policy["revision"]
config["inputs"] = [source]
config["output"] = {output["type"]: output["source"]}
with open(sys.argv[2], "w") as out:
    json.dump(config, out, indent=2, sort_keys=True)
    out.write("\n")
PY
echo "install-kit: $kit/package.zip ($(cd "$package" && ls | wc -l) files) and $kit/config.yaml"
