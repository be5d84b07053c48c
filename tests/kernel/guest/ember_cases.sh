# SPDX-License-Identifier: GPL-3.0-or-later
# The Ember+ provider's case, sourced by guest.sh: tarvo-ember on a real
# hidraw node, seen by the consumer library the consumer tests use (installed
# by them into the build tree). The Linux part runs it (linux_cases.sh).
ember_on_hidraw() {
  local consumer=$TARVO_SOURCE/tests/ember/consumer modules=$TARVO_BUILD/ember/ember-consumers
  local name="Ember+ on hidraw: walk, get and set with a real consumer"
  if [ ! -f "$modules/node_modules/emberplus-connection/package.json" ]; then
    skip "$name" "emberplus-connection is not installed in $modules: the consumer tests install it, and they need ../shared/npm"
    return
  fi
  plug g --serial KVM-EMBER --settings 0x050499A9 || return
  local ember port before word
  "$TARVO_BUILD/ember/tarvo-ember" --port 0 > "$run/ember.log" 2>&1 &
  ember=$!
  if ! wait_for "$run/ember.log" 'serving Ember\+ on .* port [0-9]+' 1 30; then
    fail "$name" "the provider did not start in $(bound 30) s" "$(cat "$run/ember.log")"
  else
    port=$(grep -oE 'port [0-9]+' "$run/ember.log" | head -n 1 | cut -d' ' -f2)
    before=$(next_line g)
    CHECK_SECONDS=240 check "$name" 0 '^set word: 0x[0-9A-F]{8}' \
      env TARVONCTL="$tarvonctl" TARVO_CONSUMER_MODULES="$modules" node "$consumer/hidraw.mjs" "$port" KVM-EMBER "$(bound 20)000"
    sed -n 's/^ok: /kernel:   /p' <<<"$OUT"
    word=$(sed -n 's/^set word: //p' <<<"$OUT")
    [ -n "$word" ] && written_under_protect \
      "Ember+ set: write protect released, the word written, write protect set, on the wire" g "$before" "$word"
  fi
  kill "$ember" 2>/dev/null
  wait "$ember" 2>/dev/null
  remove g
}
