#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Puts one-line faults into the safety paths, one at a time, and runs the tests
# named beside each: a fault that every one of them passes is a hole in the
# suite. Not part of the test command (it takes long); see notes/reliability.md.
#
#   bash scripts/faults.sh              every fault in the table
#   bash scripts/faults.sh 'wp-|vw-'    those whose name matches the pattern
#   bash scripts/faults.sh --list       the table
#
# It works on one scratch copy of the tree (TARVO_FAULTS_DIR, build/faults by
# default) and one build in it, kept from run to run: each fault is applied,
# only the targets it names are rebuilt and its tests run, then the file is put
# back, and ccache serves the original's objects again. The first run builds
# the targets from scratch. Exit 0 when every fault was caught.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
work=${TARVO_FAULTS_DIR:-$root/build/faults}
src=$work/tree
build=$src/build/dev

# ---- the table ----
# fault NAME FILE FIND REPLACE TARGETS CHECKS WHAT
#   FIND must occur exactly once in FILE; in FIND and REPLACE "\n" is a newline.
#   TARGETS are built; each CHECK is PROGRAM=REGEX: the ctest tests matching
#   REGEX, credited to PROGRAM. A fault is caught when any check fails.
#   "(qemu)" in WHAT: a real kernel catches it too (scripts/kernel.sh).
names=() files=() finds=() repls=() targets=() checks=() whats=()
fault() { names+=("$1"); files+=("$2"); finds+=("$3"); repls+=("$4"); targets+=("$5"); checks+=("$6"); whats+=("$7"); }

vw_tests="device_test cli_test tarvonctl"
vw_checks='device_test=^VerifiedWrite\. cli_test=^CliTest\.(SetReportsAWordThatDidNotStick|FailedCommandsHaveTheirOwnExitCode|AWriteWhoseAnswerIsLostIsReadBack)$'

# The verified write, one fault per outcome.
fault vw-readback-failed-confirmed device/verified_write.cpp \
  'w.kind = SetKind::ReadBackFailed;' 'w.kind = SetKind::Written;' \
  "$vw_tests" "$vw_checks" 'a read-back that fails reports "Confirmed"'
fault vw-other-unchanged device/verified_write.cpp \
  ': SetKind::WriteLeftOther;' ': SetKind::WriteFailed;' \
  "$vw_tests" "$vw_checks" 'a word neither old nor new after a lost answer reports "Unchanged"'
fault vw-unchanged-unconfirmed device/verified_write.cpp \
  'now == current ? SetKind::WriteFailed' 'now == current ? SetKind::Unconfirmed' \
  "$vw_tests" "$vw_checks" 'a write that did not take reports that it took'
fault vw-unconfirmed-confirmed device/verified_write.cpp \
  'now == next  ? SetKind::Unconfirmed' 'now == next  ? SetKind::Written' \
  "$vw_tests" "$vw_checks" 'a write whose answer was lost reports "Confirmed"'
fault vw-unknown-unchanged device/verified_write.cpp \
  '            w.kind = SetKind::WriteFailedUnknown;' '            w.kind = SetKind::WriteFailed;' \
  "$vw_tests" "$vw_checks" 'a converter that could not be read after a failed write reported as untouched'
fault vw-mismatch-confirmed device/verified_write.cpp \
  'w.kind = back == next ?' 'w.kind = true ?' \
  "$vw_tests" "$vw_checks" 'another word read back reports "Confirmed"'
fault vw-readback-skipped device/verified_write.cpp \
  'if (!device.ReadSettings(back)) {' 'back = next;\n    if (false) {' \
  "$vw_tests" "$vw_checks" 'the word is never read back after a write'

# The exit codes of the verified write's outcomes.
fault exit-readback-failed cli/device_commands.cpp \
  'default:\n        throw Error(kExitFailed, message);' 'default:\n        throw Error(kExitMismatch, message);' \
  "cli_test tarvonctl" 'cli_test=^CliTest\.(SetReportsAWordThatDidNotStick|FailedCommandsHaveTheirOwnExitCode)$' \
  'a write that could not be read back exits 6 ("verification failed") instead of 5'
fault exit-mismatch cli/device_commands.cpp \
  'case SetKind::ReadBackMismatch:\n        throw Error(kExitMismatch, message);' 'case SetKind::ReadBackMismatch:\n        throw Error(kExitFailed, message);' \
  "cli_test tarvonctl" 'cli_test=^CliTest\.(SetReportsAWordThatDidNotStick|FailedCommandsHaveTheirOwnExitCode)$' \
  'a word that did not stick exits 5 ("write failed") instead of 6'
fault exit-unconfirmed cli/device_commands.cpp \
  'case SetKind::Unconfirmed:' 'case SetKind::Unconfirmed:\n        t.outcome.code = 0;\n        return;' \
  "cli_test tarvonctl" 'cli_test=^CliTest\.AWriteWhoseAnswerIsLostIsReadBack$' \
  'a write the converter did not confirm exits 0'

# The write-protect sequence.
wp_tests="device_test soak_test fault_matrix_test tarvonctl"
wp_checks='device_test=^Operations\.WriteSettings soak_test=^Soak\. fault_matrix_test=/FaultMatrix\..*/WriteSettings_'
fault wp-stale-gpio device/device.cpp \
  'second = freshSecond;' '' \
  "$wp_tests" "$wp_checks" 'the restore writes the GPIO word read before the write, not the fresh one'
fault wp-not-released device/device.cpp \
  'GPIOW(first, second & ~protocol::kWriteProtectBit);' 'GPIOW(first, second);' \
  "$wp_tests" "$wp_checks" 'write protect never released: every write ignored'
fault wp-not-restored device/device.cpp \
  'const uint32_t restored = second | protocol::kWriteProtectBit;' 'const uint32_t restored = second;' \
  "$wp_tests" "$wp_checks" 'write protect left released after a write'
fault wp-restore-not-retried device/device.cpp \
  'if (GPIOW(first, restored) || GPIOW(first, restored))' 'if (GPIOW(first, restored))' \
  "$wp_tests" "$wp_checks" 'an unanswered restore is not tried again'
fault wp-release-unsaid device/device.cpp \
  'Log(L"Error: WriteSettings(write protect may be released)");\n    Fail(tarvo::device::FailureKind::WriteProtect, L"GPIOW");\n    return false;' 'return written;' \
  "$wp_tests" "$wp_checks" 'a write that may have left write protect released reports success'

# Matching answers to commands.
fault answer-event-not-reset device/device.cpp \
  '        m_awaiting[slot] = seqno;\n        event.Reset();' '        m_awaiting[slot] = seqno;' \
  "device_test" 'device_test=^(Reader|Commands)\.' \
  'a command woken by an answer signalled after the command before it gave up'
fault answer-seqno-unchecked device/device.cpp \
  'm_awaiting[event] == int{buffer[protocol::kOffSeqno]}' 'm_awaiting[event] >= 0' \
  "device_test soak_test" 'device_test=^(Reader|Commands)\. soak_test=^Soak\.' \
  'an answer with another seqno taken for the awaited one'
fault answer-overwritten device/device.cpp \
  'if (awaited && !m_answerFresh[event]) {' 'if (awaited) {' \
  "device_test soak_test" 'device_test=^(Reader|Commands)\. soak_test=^Soak\.' \
  'a later report of the same id and seqno replaces the answer before it is taken'

# The lock: one program at a time.
fault lock-drain-dropped hid/linux/hidraw_transport.cpp \
  'while (::read(m_read.Get(), m_report.data(), m_report.size()) > 0) {\n        }' '' \
  "hidraw_test" 'hidraw_test=^Hidraw\.' \
  'reports queued at the node before the lock are read by the new holder (qemu: tests/kernel/guest.sh)'
fault lock-in-use-ignored device/device.cpp \
  'if (lock.status == tarvo::hid::LockStatus::InUse) {' 'if (false) {' \
  "cli_test tarvonctl" 'cli_test=^CliTest\.(AConverterInUseIsRefusedPlainlyAndFreedWhenItsHolderDies|TwoProgramsOnOneConverterNeverTakeEachOthersAnswers)$' \
  'a converter another program holds is used anyway'

# The set flow every front end shares, and the Ember+ provider's side of it.
fault set-flow-usb-at-write device/set_flow.cpp \
  'if (!enabled) {\n        o.kind = SetKind::UsbDisabled;' 'if (false) {\n        o.kind = SetKind::UsbDisabled;' \
  "ember_provider_test set_flow_test" \
  'ember_provider_test=^Provider\.ASetFindsUsbControlTurnedOffSinceTheLastPollAndWritesNothing$ set_flow_test=^SetFlow\.' \
  'a consumer writes to a converter whose switch was turned since the last poll'
fault ember-command-as-set ember/glow.cpp \
  'if (parameter && contents && !CarriesCommand(children)) {' 'if (parameter && contents) {' \
  "ember_wire_test" 'ember_wire_test=^Glow\.' \
  'a Subscribe carrying a consumer'"'"'s cached value writes that value back'
fault ember-read-only-set ember/tree.cpp \
  'if (m_o.readOnly)\n        return RefuseSet(' 'if (false)\n        return RefuseSet(' \
  "ember_tree_test" 'ember_tree_test=^Tree\.' \
  '--read-only lets sets through'
fault ember-read-only-identify ember/tree.cpp \
  'if (m_o.readOnly)\n        return fail(' 'if (false)\n        return fail(' \
  "ember_tree_test" 'ember_tree_test=^Tree\.' \
  '--read-only lets identify write the LED register and hold the converter'
fault core-usb-off-admitted device/serving.cpp \
  'if (entry.read && !UsbCtrlEnabled(*entry.last.usb)) {' 'if (false) {' \
  "serving_test" 'serving_test=^Serving\.ASetIsAdmittedOrRefusedAtOnceInTheWordsOfTheSetFlow$' \
  'a set is admitted for a converter known to have USB control off'
fault ember-offline-values ember/tree.cpp \
  'const Reading& r = c.online ? c.reading : none;' 'const Reading& r = c.online ? c.reading : c.reading;' \
  "ember_tree_test" 'ember_tree_test=^Tree\.' \
  'values sent for a converter reported offline'
fault ember-jobs-outlive-consumer ember/provider.cpp \
  'converters->Forget(id);' '' \
  "ember_provider_test" 'ember_provider_test=^Provider\.TheWorkOfAConsumerThatLeavesIsDropped$' \
  'the queued sets of a consumer that left are written for nobody'
fault ember-shared-serial device/serving.cpp \
  'if (!serial.empty() && !shared)\n            return e.get();' 'if (!serial.empty())\n            return e.get();' \
  "ember_provider_test" 'ember_provider_test=^Provider\.TwoConvertersWithOneSerialEachKeepTheirOwnNode$' \
  'a converter takes the node of another with the same serial'
fault ember-number-by-order ember/tree.cpp \
  'c.number = number.number;' 'c.number = static_cast<uint32_t>(ev.id + 1);' \
  "ember_tree_test" 'ember_tree_test=^Tree\.' \
  'a converter'"'"'s node number follows the order it was found in, so a restart shifts it onto another'
fault ember-absent-number-unsaid ember/tree.cpp \
  '    if (!serial && !m_atNumber.count(path[1]))\n        return;' '    return;' \
  "ember_tree_test" 'ember_tree_test=^Tree\.AConverterKeepsItsNumber' \
  'a set by the number of an absent converter is dropped without a word'
fault ember-shared-serial-kept ember/numbers.cpp \
  'else if (shared)' 'else if (shared && false)' \
  "ember_tree_test" 'ember_tree_test=^Tree\.AConverterKeepsItsNumber' \
  'a serial that two converters share is written down as one converter'"'"'s'
fault ember-numbers-foreign-owner ember/numbers_file.cpp \
  'if (st.st_uid != ::geteuid())' 'if (false)' \
  "ember_numbers_test" 'ember_numbers_test=^NumbersFile\.' \
  'another user'"'"'s file of numbers is believed'
fault ember-numbers-follow-link ember/numbers_file.cpp \
  'O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC' 'O_RDONLY | O_NONBLOCK | O_CLOEXEC' \
  "ember_numbers_test" 'ember_numbers_test=^NumbersFile\.' \
  'the file of numbers is read through a symbolic link'
fault ember-numbers-temporary-followed ember/numbers_file.cpp \
  'if (::unlink(temporary.c_str()) != 0 && errno != ENOENT)' 'if (false)' \
  "ember_numbers_test" 'ember_numbers_test=^NumbersFile\.' \
  'a temporary file left as a link stops every later write of the numbers'
fault ember-invoke-id-zero ember/tree.cpp \
  'if (!r.invocationId) {' 'if (false) {' \
  "ember_tree_test" 'ember_tree_test=^Tree\.AnInvoke' \
  'an invoke without an invocation id is answered as invocation 0'

# The watch for other programs' changes.
rw_unit="release_watch_test" rw_unit_check='release_watch_test=^ReleaseWatch\.'
rw_services="tarvonctl tarvo-ember tarvo-nmos" rw_services_check='services_watch=^services_watch$'
fault watch-own-close-undrained device/release_watch_linux.cpp \
  '    if (d.inotifyFd >= 0)\n        d.Drain();\n    if (it->second.changed)' '    if (it->second.changed)' \
  "$rw_unit" "$rw_unit_check" "this program's own set is told as another program's once the watch reads it late"
fault watch-change-while-waiting-lost device/release_watch_linux.cpp \
  '        if (mask & IN_ATTRIB)\n            changed.insert(path);' '        if ((mask & IN_ATTRIB) && held.count(path) == 0)\n            changed.insert(path);' \
  "$rw_unit" "$rw_unit_check" 'a change made while this program waited for the converter is never told'
fault watch-reads-told device/release_watch_linux.cpp \
  'else if (held.count(path) == 0 && changed.erase(path))' 'else if (held.count(path) == 0 && (changed.erase(path) || true))' \
  "$rw_unit" "$rw_unit_check" "another program's read is told: two services read after each other for ever"
fault watch-unplug-kept device/release_watch_linux.cpp \
  '                if (event.mask & IN_IGNORED) {' '                if (false) {' \
  "$rw_unit" "$rw_unit_check" 'an unplugged converter stays counted as watched, and is not watched when back'
fault watch-unbounded device/release_watch_linux.cpp \
  'if (d.watchOf.count(path) || d.watchOf.size() >= kMaxWatches)' 'if (d.watchOf.count(path))' \
  "$rw_unit" "$rw_unit_check" 'more converters watched than the bound'
fault watch-kept-in-kernel device/release_watch_linux.cpp \
  '                inotify_rm_watch(inotifyFd, it->second);' '' \
  "$rw_unit" "$rw_unit_check" 'a converter no longer listed keeps its kernel watch'
fault watch-not-set device/serving.cpp \
  '        m_watch.Watch(watched);' '' \
  "$rw_services" "$rw_services_check" "the services hear another program's change only at the next poll"
fault watch-own-use-untold device/serving.cpp \
  'entry->device->SetUseObserver([this, path = f.path](OwnUse use) { m_watch.Own(path, use); });' '' \
  "$rw_services" "$rw_services_check" "a served set costs a read more: the service's own release is told"
fault watch-change-unmarked device/device.cpp \
  '        m_connection->Changed();\n' '' \
  "$rw_services" "$rw_services_check" 'a settings write leaves no mark: the services hear it only at the next poll'

# The NMOS node on a facility network.
fault nmos-unplug-unseen nmos/server.cpp \
  'm->converters->SetScanning(true);' 'm->converters->SetScanning(m->o.registration);' \
  "tarvo-nmos tarvonctl" 'tarvo-nmos=^nmos_unplug$' \
  'with --no-registration and no subscriber an unplugged converter stays listed, NormalOperation'
fault nmos-ipv6-unbracketed nmos/node.cpp \
  'return host.find('"':'"') == std::string::npos ? host : "[" + host + "]";' 'return host;' \
  "nmos_addresses_test tarvo-nmos tarvonctl" 'nmos_addresses_test=^Node\. tarvo-nmos=^nmos_hrefs$' \
  'an IPv6 href is http://::1:8080/, not a URI'
fault nmos-link-local-advertised nmos/addresses.cpp \
  ' || address.to_v6().is_link_local()' '' \
  "nmos_addresses_test" 'nmos_addresses_test=^Advertised\.' \
  'a link-local IPv6 address, unusable without its zone, is advertised'
fault nmos-addresses-not-followed nmos/server.cpp \
  '    if (m->o.advertise.empty() && m->plan.follow)\n        m->FollowAddresses(true);' '' \
  "tarvo-nmos tarvonctl" 'tarvo-nmos=^nmos_hrefs$' \
  'an address that comes or goes is not advertised or withdrawn'
fault nmos-node-change-unregistered nmos/registration.cpp \
  'if (node.is_object() && node["version"] != m_postedNode) {' 'if (false) {' \
  "tarvo-nmos tarvonctl" 'tarvo-nmos=^nmos_hrefs$' \
  'the registry keeps the node where it was reached before'
fault nmos-labels-not-kept nmos/server.cpp \
  '                self->m_impl.KeepLabels(self->m_converter);' '' \
  "tarvo-nmos tarvonctl" 'tarvo-nmos=^nmos_labels_restart$' \
  'labels set by a controller are lost at a restart'
fault nmos-foreign-labels-taken nmos/labels.cpp \
  'if (data.value("serial", "") != key)' 'if (false)' \
  "nmos_labels_test" 'nmos_labels_test=^LabelStore\.' \
  'another converter'"'"'s labels file is taken'

# The NMOS node's unicast DNS-SD.
fault nmos-dns-truncation-ignored nmos/dnssd.cpp \
  'o.flags = ARES_FLAG_EDNS | ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES;' \
  'o.flags = ARES_FLAG_EDNS | ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES | ARES_FLAG_IGNTC;' \
  "nmos_dnssd_test tarvo-nmos tarvonctl" 'nmos_dnssd_test=^Dnssd\. tarvo-nmos=^nmos_unicast_dns$' \
  'a truncated DNS answer is taken for what it holds, not asked for again over TCP'
fault nmos-dns-browse-unbounded nmos/dnssd.cpp \
  'if (now >= m_until) {' 'if (now >= m_until + std::chrono::hours(1)) {' \
  "nmos_dnssd_test" 'nmos_dnssd_test=^Dnssd\.BrowseEndsAtItsBudget$' \
  'a DNS server that stalls or drips holds the browse past its budget'
fault nmos-dns-foreign-unlogged nmos/dnssd.cpp \
  '            if (!answers)\n' '            if (!answers && false)\n' \
  "nmos_dnssd_test" 'nmos_dnssd_test=^Dnssd\.HostileServers$' \
  'a DNS message that answers no question asked is dropped without a word'

# The NMOS node's bounds against registries and clients that misbehave.
fault nmos-registry-read-unbounded nmos/registration.cpp \
  '// The whole answer within the bound: one dripped a byte at a time is cut off too.\n        beast::get_lowest_layer(stream).expires_after(Registration::kStepTimeout);' 'beast::get_lowest_layer(stream).expires_never();' \
  "tarvo-nmos tarvonctl" 'tarvo-nmos=^nmos_bad_registry$' \
  'a registry that never answers holds the registration for as long as it holds the connection'
fault nmos-refused-resent nmos/registration.cpp \
  'return it != m_refused.end() && it->second == generation;' 'return false && it != m_refused.end();' \
  "tarvo-nmos tarvonctl" 'tarvo-nmos=^nmos_bad_registry$' \
  'a registration a registry refused (4xx) is sent to it again unchanged'
fault nmos-per-client-uncapped nmos/server.cpp \
  ' || connections.perClient[client] >= o.maxPerClient' '' \
  "tarvo-nmos tarvonctl" 'tarvo-nmos=^nmos_fairness$' \
  'one client address takes every connection the node serves'
fault nmos-origin-unchecked nmos/server.cpp \
  '!OriginAllowed(req)) {' 'false) {' \
  "tarvo-nmos tarvonctl" 'tarvo-nmos=^nmos_fairness$' \
  'a web page of any origin opens a control connection'
fault beacon-end-untold device/serving.cpp \
  'if (job.kind == Job::Kind::EndBlink)\n            m_post(' 'if (false)\n            m_post(' \
  "serving_test tarvo-nmos tarvonctl" \
  'serving_test=^Serving\.TheIdentifyTimeIsToldWhenItBeginsAndWhenItEnds$ tarvo-nmos=^nmos_beacon$' \
  'the beacon stays active after the blink ends'
fault beacon-early-end-waits device/serving.cpp \
  'now();\n    entry.wake.notify_all();' 'now();' \
  "serving_test tarvo-nmos tarvonctl" \
  'serving_test=^Serving\.TheIdentifyTimeIsToldWhenItBeginsAndWhenItEnds$ tarvo-nmos=^nmos_beacon$' \
  'active set to false leaves the LED blinking until its time is over'
fault beacon-false-not-ended nmos/control.cpp \
  '                    m_admit.endIdentify();' '                    (void)0;' \
  "nmos_control_test tarvo-nmos tarvonctl" \
  'nmos_control_test=^ControlTest\.WritingFalseEndsTheIdentifyTimeEarly$ tarvo-nmos=^nmos_beacon$' \
  'active set to false reads false while the LED blinks on'
fault beacon-disabled-lights nmos/control.cpp \
  'if (!object.enabled)\n            return Result(kInvalidRequest, "the identify beacon' \
  'if (false)\n            return Result(kInvalidRequest, "the identify beacon' \
  "nmos_control_test tarvo-nmos tarvonctl" \
  'nmos_control_test=^ControlTest\.ADisabledWorkerRefusesSetsBeforeTheCoreIsAsked$ tarvo-nmos=^nmos_beacon$' \
  'a disabled beacon still blinks the LED'

# The NMOS node over TLS.
fault nmos-tls-registry-unchecked nmos/tls.cpp \
  'SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);' 'SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);' \
  "tarvo-nmos tarvonctl" 'tarvo-nmos=^nmos_tls$' \
  'a registry whose certificate no trusted CA signed is sent the registration'
fault nmos-tls-registry-name-unchecked nmos/tls.cpp \
  ' && SSL_set1_host(ssl, name.c_str()) == 1;' ';' \
  "tarvo-nmos tarvonctl" 'tarvo-nmos=^nmos_tls$' \
  'a registry with a good certificate for another name is sent the registration'
fault nmos-tls-weak-suite nmos/tls.cpp \
  '"DHE-RSA-AES128-SHA256:DHE-RSA-AES256-SHA256";' '"DHE-RSA-AES128-SHA256:DHE-RSA-AES256-SHA256:AES128-GCM-SHA256";' \
  "tarvo-nmos tarvonctl" 'tarvo-nmos=^nmos_tls$' \
  'a suite without forward secrecy is served'
fault nmos-tls-reload-half nmos/tls.cpp \
  'not a PEM certificate chain (" + OpensslError() + ")";\n            return nullptr;' 'not a PEM certificate chain (" + OpensslError() + ")";\n            continue;' \
  "tarvo-nmos tarvonctl" 'tarvo-nmos=^nmos_tls$' \
  'a bad certificate file at SIGHUP replaces the one in use with what was left'

# The faults of a second round: where a slip in the node, the serving core, the
# Ember+ tree, tarvonctl's presets, the lock and the virtual transport went unseen.
ctl_checks='nmos_control_test=^ControlTest\.'
fault nmos-worker-disabled-set nmos/control.cpp \
  'return Result(kInvalidRequest, "the converter'"'"'s worker is disabled");' '{}' \
  "nmos_control_test" "$ctl_checks" \
  'a Set is written while the converter'"'"'s worker is disabled'
fault nmos-last-reading-dropped nmos/control.cpp \
  'tarvo::device::Reading next = m_reading;' 'tarvo::device::Reading next;' \
  "nmos_control_test" "$ctl_checks" \
  'a value that could not be read once is null, not its last known value'
fault nmos-subscriptions-added nmos/control.cpp \
  '        subscribed.clear();' '' \
  "nmos_control_test" "$ctl_checks" \
  'a controller that narrows its subscriptions is still notified of the old ones'
fault nmos-queue-full-ok nmos/control.cpp \
  '    case W::NoSuchConverter:\n    case W::Offline:\n    case W::QueueFull:' '    case W::QueueFull: return kOk;\n    case W::NoSuchConverter:\n    case W::Offline:' \
  "nmos_control_test" "$ctl_checks" \
  'a Set the full queue refused is answered 200'
fault core-queue-full-admitted device/serving.cpp \
  'return refuse(WorkKind::QueueFull,' 'return refuse(WorkKind::Done,' \
  "serving_test" 'serving_test=^Serving\.OneConsumerAndOneConverterEachHaveABound$' \
  'a set refused for a full queue is told as done, never queued'
fault core-queue-unbounded device/serving.cpp \
  'if (queued >= kMaxJobs)' 'if (queued >= 4 * kMaxJobs)' \
  "serving_test" 'serving_test=^Serving\.OneConsumerAndOneConverterEachHaveABound$' \
  'a converter'"'"'s queue takes more than its bound'
fault nmos-enumeration-shifted nmos/descriptors.cpp \
  '        int row = 0;' '        int row = 1;' \
  "nmos_control_test" "$ctl_checks" \
  'every item of a setting'"'"'s enumeration named one off'
fault nmos-registry-held-kept nmos/registration.cpp \
  '    if (status == 200) {' '    if (status == 200)\n        status = 201;\n    if (false) {' \
  "tarvo-nmos tarvonctl" 'tarvo-nmos=^nmos_registry_failover$' \
  'a registry that still holds the node keeps its stale registration, old devices and all'
fault nmos-heartbeat-failure-ignored nmos/registration.cpp \
  '            if (status != 200) {' '            if (false) {' \
  "tarvo-nmos tarvonctl" 'tarvo-nmos=^nmos_registry_failover$' \
  'a registry that fails the heartbeats is kept: the next one is never tried'
fault nmos-polling-last-converter nmos/server.cpp \
  'watched = watched || control->Watched();' 'watched = control->Watched();' \
  "tarvo-nmos tarvonctl" 'tarvo-nmos=^nmos_two_converters$' \
  'with two converters, another program'"'"'s set on the first is never told to its subscriber'
fault nmos-unplug-untold nmos/server.cpp \
  '        if (controls.count(ev.id))\n            controls[ev.id]->Update({}, false, out);' '' \
  "tarvo-nmos tarvonctl" 'tarvo-nmos=^nmos_unplug$' \
  'an unplug changes no operationalState'
fault core-set-lock-wait-short device/serving.cpp \
  'device->SetLockWait(counted ? kWriteLockWait : kReadLockWait);' 'device->SetLockWait(kReadLockWait);' \
  "serving_test" 'serving_test=^Serving\.ASetOrIdentifyWaitsOutAnotherProgramsShortHold$' \
  'a set during another program'"'"'s short hold is refused at once'
fault core-swap-by-path device/serving.cpp \
  'return f.path == e->path && f.serial == e->serial;' 'return f.path == e->path;' \
  "serving_test" 'serving_test=^Serving\.AConverterSwappedAtTheSamePathIsAnotherConverter$' \
  'a converter swapped at the same path for another leaves the old one listed beside the new'
fault exit-left-other cli/device_commands.cpp \
  '    case SetKind::WriteLeftOther:\n    case SetKind::ReadBackMismatch:' '    case SetKind::ReadBackMismatch:' \
  "cli_test tarvonctl" 'cli_test=^CliTest\.AWriteThatLeftAThirdWordExitsAsAWordThatDidNotStick$' \
  'a write that left a word neither old nor new exits 5 ("write failed") instead of 6'
fault ember-access-change-unsent ember/tree.cpp \
  ' ||\n                now.parameter->access != was.parameter->access)' ')' \
  "ember_tree_test" 'ember_tree_test=^Tree\.' \
  'parameters stay readWrite for a consumer after the switch turns away from 9'
fault ember-offline-writable ember/tree.cpp \
  'return c.online && c.reading.usb && tarvo::device::UsbCtrlEnabled(*c.reading.usb);' 'return c.reading.usb && tarvo::device::UsbCtrlEnabled(*c.reading.usb);' \
  "ember_tree_test" 'ember_tree_test=^Tree\.' \
  'an offline converter'"'"'s parameters are offered as writable'
fault cli-check-unlisted-matches cli/device_commands.cpp \
  'if (has && rows[setting] == row)' 'if (rows[setting] == row)' \
  "cli_test tarvonctl" 'cli_test=^CliTest\.CheckComparesAndWritesNothing$' \
  'check says "Matches the preset." for a field with no entry'
fault cli-preset-serial-path cli/preset.cpp \
  'if (PlainName(serial) && !taken)' 'if (!taken)' \
  "cli_test tarvonctl" 'cli_test=^CliTest\.LoadFromAFolderPicksEachConvertersPreset$' \
  'load --dir applies ../evil.json for a converter whose serial is "../evil"'
fault lock-no-wait hid/file_lock.cpp \
  'if (now >= deadline)' 'if (true)' \
  "cli_test tarvonctl serving_test" \
  'cli_test=^CliTest\.AConverterInUseIsRefusedPlainlyAndFreedWhenItsHolderDies$ serving_test=^Serving\.ASetOrIdentifyWaitsOutAnotherProgramsShortHold$' \
  'a lock wait that does not wait: a set refused at once, tarvonctl --wait spinning'
fault lock-busy-wait hid/file_lock.cpp \
  '        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kLockRetryPause, deadline - now));' '' \
  "cli_test tarvonctl" 'cli_test=^CliTest\.AConverterInUseIsRefusedPlainlyAndFreedWhenItsHolderDies$' \
  'a lock wait spins the processor for its whole time'
fault virtual-unplug-reset hid/virtual/virtual_transport.cpp \
  'if (errno == ECONNRESET || errno == ENOTCONN || errno == EPIPE)' 'if (errno == ENOTCONN || errno == EPIPE)' \
  "virtual_transport_test" 'virtual_transport_test=^Unplugged\.' \
  'a converter unplugged with a request unread is reported as a read error, not an unplug'

# The Configuration API: backup and restore through the set flow.
cfg_targets="nmos_configuration_test tarvo-nmos tarvonctl"
cfg_checks='nmos_configuration_test=^ConfigurationTest\. tarvo-nmos=^nmos_configuration$'
fault cfg-check-writes nmos/configuration.cpp \
  '    if (method == "PATCH")\n        return respond(Answer(200, Json{{"status", kOk}, {"value", std::move(validations)}}));' '' \
  "tarvo-nmos tarvonctl" 'tarvo-nmos=^nmos_configuration$' \
  'a check of a data set (PATCH) restores it'
fault cfg-usb-unchecked nmos/configuration.cpp \
  'const bool usbOff = usb.value("value", Json()) == false;' 'const bool usbOff = false;' \
  "$cfg_targets" "$cfg_checks" \
  'a check onto a converter with USB control off says every setting would be taken'
fault cfg-restore-unwritten nmos/configuration.cpp \
  'result = Call(*control, session, next.oid, 1, 2, Json{{"id", next.id}, {"value", next.value}}, deferred);' 'result = Result(kOk);\n        (void)deferred, (void)next;' \
  "tarvo-nmos tarvonctl" 'tarvo-nmos=^nmos_configuration$' \
  'a restore answers Ok and writes nothing'
fault cfg-refusal-partial nmos/configuration.cpp \
  '    if (refused) {' '    if (false) {' \
  "$cfg_targets" "$cfg_checks" \
  'a restore with values that are refused writes the others (a label onto a converter with USB control off)'
fault cfg-missing-method-found nmos/configuration.cpp \
  '    case kPropertyNotImplemented: return 404;' '    case kPropertyNotImplemented: return 200;' \
  "tarvo-nmos tarvonctl" 'tarvo-nmos=^nmos_configuration$' \
  'a method the object does not have is answered 200'
fault cfg-set-answered-early nmos/configuration.cpp \
  '        if (!deferred) {' '        if (!deferred || session) {' \
  "tarvo-nmos tarvonctl" 'tarvo-nmos=^nmos_configuration$' \
  'a PUT of a setting is answered before the converter holds it'
fault cfg-worker-enabled-late nmos/configuration.cpp \
  '        return s.value == true ? 0 : 2;' '        return 2;' \
  "$cfg_targets" "$cfg_checks" \
  'a restore that enables the worker sets its settings first, and they are refused'
fault cfg-failure-goes-on nmos/configuration.cpp \
  '                waiting.steps.clear();\n            }\n            result = nullptr;' '            }\n            result = nullptr;' \
  "$cfg_targets" "$cfg_checks" \
  'a restore whose set failed goes on with the rest'
fault cfg-unchanged-written nmos/configuration.cpp \
  '            if (value == now)\n                continue;  // nothing to write' '' \
  "$cfg_targets" "$cfg_checks" \
  'a restore writes settings the converter already holds'
fault cfg-null-taken-as-unknown nmos/configuration.cpp \
  '(*property)["isNullable"] == true && (*property)["typeName"]' '(*property)["typeName"]' \
  "$cfg_targets" "$cfg_checks" \
  'null for a property that may not be null is a warning, not an error'
fault cfg-origin-unchecked nmos/server.cpp \
  '        if (!OriginAllowed(req))\n            return answer(' '        if (false)\n            return answer(' \
  "tarvo-nmos tarvonctl" 'tarvo-nmos=^nmos_configuration$' \
  'a web page of any origin restores a configuration onto the converters'

# ---- the loop ----

if [ "${1:-}" = --list ]; then
  for i in "${!names[@]}"; do
    printf '%s\t%s\t%s\n' "${names[$i]}" "${files[$i]}" "${whats[$i]}"
  done
  exit 0
fi
pattern=${1:-.}
start=$SECONDS

# The scratch copy: the tree as it stands (tracked and new files), mtimes kept
# so that the build there stays incremental from one run to the next.
mkdir -p "$src" "$build"
(cd "$root" && git ls-files -co --exclude-standard -z | tar --null -T - -cf -) | tar -xf - -C "$src" || exit 1
# The Ember+ consumer test takes its BER package from ../shared beside the tree.
[ -e "$root/../shared" ] && ln -sfn "$(cd "$root/../shared" && pwd)" "$work/shared"
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} QT_QPA_PLATFORM=offscreen
# The flags of the test command's build: a fault that draws a warning does not build.
# ccache, where the machine has it, serves the original's objects again after each fault.
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" \
  -DTARVO_WERROR=ON >"$work/configure.log" 2>&1 || { echo "configure failed: $work/configure.log"; exit 1; }

# In FIND and REPLACE, "\n" stands for a newline.
edit() {  # file find replace -> 0 when FIND was there exactly once
  python3 - "$@" <<'PY'
import sys
path, find, repl = sys.argv[1], sys.argv[2].replace("\\n", "\n"), sys.argv[3].replace("\\n", "\n")
text = open(path, encoding="utf-8").read()
if text.count(find) != 1:
    sys.exit(1)
open(path, "w", encoding="utf-8").write(text.replace(find, repl))
PY
}
build_targets() { cmake --build "$build" -j2 --target $1 >"$work/build.log" 2>&1; }
# A check whose tests were skipped checks nothing: it counts as failed to run.
run_check() {
  ctest --test-dir "$build" -R "$1" --timeout 300 --no-tests=error >"$work/check.log" 2>&1 || return 1
  ! grep -q '(Skipped)' "$work/check.log" || return 2
}

chosen=()
for i in "${!names[@]}"; do
  [[ ${names[$i]} =~ $pattern ]] && chosen+=("$i")
done
[ ${#chosen[@]} -gt 0 ] || { echo "no fault matches $pattern"; exit 2; }

# Without any fault, every check must pass: else a failure proves nothing.
all_targets=$(for i in "${chosen[@]}"; do echo "${targets[$i]}"; done | tr ' ' '\n' | sort -u | tr '\n' ' ')
echo "building $all_targets"
build_targets "$all_targets" || { echo "the clean tree does not build: $work/build.log"; exit 1; }
for check in $(for i in "${chosen[@]}"; do echo "${checks[$i]}"; done | tr ' ' '\n' | sort -u); do
  run_check "${check#*=}" || { echo "fails or is skipped without a fault: $check ($work/check.log)"; exit 1; }
done
echo "clean tree: every check passes ($((SECONDS - start)) s)"

declare -A caught_by=()
survived=() broken=()
for i in "${chosen[@]}"; do
  name=${names[$i]} file=${files[$i]} t0=$SECONDS
  cp "$src/$file" "$work/original"
  if ! edit "$src/$file" "${finds[$i]}" "${repls[$i]}"; then
    echo "STALE    $name: the text to replace is not in $file exactly once"
    broken+=("$name (stale)")
    continue
  fi
  if ! build_targets "${targets[$i]}"; then
    echo "NO BUILD $name ($work/build.log)"
    broken+=("$name (did not build)")
  else
    by=()
    for check in ${checks[$i]}; do
      run_check "${check#*=}"
      case $? in
        0) ;;
        2) echo "skipped  $name: $check ($work/check.log)" ;;
        *) by+=("${check%%=*}")
           caught_by[${check%%=*}]=$((${caught_by[${check%%=*}]:-0} + 1)) ;;
      esac
    done
    if [ ${#by[@]} -eq 0 ]; then
      echo "SURVIVED $name: ${whats[$i]} ($((SECONDS - t0)) s)"
      survived+=("$name")
    else
      echo "caught   $name by ${by[*]} ($((SECONDS - t0)) s)"
    fi
  fi
  # Put back with a new time stamp, so that the next build takes it up.
  cp "$work/original" "$src/$file" && touch "$src/$file"
done
build_targets "$all_targets" >/dev/null 2>&1

echo
echo "${#chosen[@]} faults, $(( ${#chosen[@]} - ${#survived[@]} - ${#broken[@]} )) caught, in $((SECONDS - start)) s"
for program in "${!caught_by[@]}"; do
  echo "  $program caught ${caught_by[$program]}"
done
[ ${#survived[@]} -eq 0 ] || echo "not caught: ${survived[*]}"
[ ${#broken[@]} -eq 0 ] || echo "not run: ${broken[*]}"
[ ${#survived[@]} -eq 0 ] && [ ${#broken[@]} -eq 0 ]
