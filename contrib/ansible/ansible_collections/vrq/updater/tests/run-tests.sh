#!/usr/bin/env bash
# The collection's tests: the unit tests of the modules' decisions, the
# documentation as ansible-doc renders it, the collection's build, and the
# modules in playbooks on localhost against the demo command, whose virtual
# controller keeps its firmware in a state file of this run's.
#
#   tests/run-tests.sh PATH/TO/vrq-update-demo
#
# Needs ansible-core (Debian's, for /usr/bin/python3).  Everything it makes
# lies in a temporary folder that is removed at the end.
set -euo pipefail

demo=$(realpath "${1:?usage: run-tests.sh PATH/TO/vrq-update-demo}")
collection=$(cd "$(dirname "$0")/.." && pwd)
collections_root=$(cd "$collection/../../.." && pwd)
python=/usr/bin/python3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 700 "$work"
mkdir -p "$work/run" "$work/ansible-home" "$work/tmp"

# Ansible of this run only: this collection, no configuration of the
# machine's or the user's, nothing written outside the folder.
export ANSIBLE_COLLECTIONS_PATH="$collections_root"
export ANSIBLE_CONFIG="$work/ansible.cfg"
export ANSIBLE_HOME="$work/ansible-home"
export ANSIBLE_LOCAL_TEMP="$work/tmp"
export ANSIBLE_REMOTE_TEMP="$work/tmp"
export ANSIBLE_NOCOLOR=1
export ANSIBLE_RETRY_FILES_ENABLED=0
export ANSIBLE_PIPELINING=1
export ANSIBLE_PYTHON_INTERPRETER="$python"
export LANGUAGE=en
: > "$ANSIBLE_CONFIG"
cd "$work"

step ()
{
    echo "-- $*"
}

step "unit tests"
PYTHONPATH="$collections_root" PYTHONDONTWRITEBYTECODE=1 "$python" -m unittest discover -s "$collection/tests/unit"

step "ansible-doc"
ansible-doc -t module vrq.updater.controller_info vrq.updater.firmware > "$work/doc.txt"
# Both modules, each with every block rendered: options, examples and
# return values.
for heading in "> VRQ.UPDATER.CONTROLLER_INFO" "> VRQ.UPDATER.FIRMWARE" "OPTIONS" "EXAMPLES:" "RETURN VALUES:"; do
    [ "$(grep -c "^$heading" "$work/doc.txt")" -ge 1 ] || { echo "ansible-doc: no $heading"; exit 1; }
done
[ "$(grep -c "^RETURN VALUES:" "$work/doc.txt")" -eq 2 ] || { echo "ansible-doc: not both modules' return values"; exit 1; }

step "ansible-galaxy collection build"
ansible-galaxy collection build "$collection" --output-path "$work/dist"
tar -tzf "$work/dist/vrq-updater-"*.tar.gz > "$work/contents"
for f in plugins/modules/firmware.py plugins/modules/controller_info.py plugins/module_utils/vrq_update.py \
         playbooks/update_controllers.yml README.md CHANGELOG.md MANIFEST.json; do
    grep -qx "$f" "$work/contents" || { echo "the built collection lacks $f"; exit 1; }
done

step "playbooks against the demo command"
# The demo's controller keeps its firmware in the state file, and its waits
# are short; a runtime folder of this run's keeps it apart from other tests.
VRQ_DEMO_STATE="$work/state" VRQ_DEMO_FAST_TIMEOUTS=1 XDG_RUNTIME_DIR="$work/run" TMPDIR="$work/run" \
    ansible-playbook -i "$collection/tests/integration/inventory.ini" "$collection/tests/integration/demo.yml" \
    -e "demo=$demo" -e "failing_state=$work/failing-state"
[ "$(cat "$work/state")" = "firmware 1.23" ]
echo "all passed"
