"""Column calls running at once share one room: each call's rules get half of what is available
less what the other calls in flight have promised, in every build loaded. A promise lasts while
its rule exists and is given back however the call ends. The room is fixed here through the
probe's call, which runs the entry's loops with a given figure in place of the kernel's."""
import os
import subprocess
import sys
import threading

import numpy as np
import pytest

from conftest import SLOWDOWN

MESSAGE = "column rule too large for memory"
GX, GW = np.polynomial.legendre.leggauss(16)
K_P, K_M, LAM_MULT, P, DETOUR = 1.0, 1.5 - 0.2j, 20.0, 2, 0.5
RHO, ZM, ZPM = 2.0, 0.3, -0.2


def rule_bytes(probe, rho=RHO, dmin=ZM - ZPM):
    nodes = len(probe.column_state(rho, K_P, K_M, dmin, LAM_MULT, P, DETOUR, GX, GW)["lam"])
    return nodes * probe.rule_bytes_per_node


def one_column(probe, room, members, n_threads):
    """One column at RHO: small with one thread, big (members shared by the team) with more."""
    z, zp = np.full(members, ZM), np.full(members, ZPM)
    return probe.columns_with_room(room, K_P, K_M, np.array([RHO]), np.array([0, members]), z, zp,
                                   LAM_MULT, P, DETOUR, n_threads, GX, GW)


def two_columns(probe, room, members):
    """Two small columns on a team of two: RHO with ZM, ZPM and one at 4 * RHO on the interface
    (no dead-range cut), whose rule is far larger."""
    z = np.concatenate([np.full(members, ZM), np.zeros(members)])
    zp = np.concatenate([np.full(members, ZPM), np.zeros(members)])
    return probe.columns_with_room(room, K_P, K_M, np.array([RHO, 4 * RHO]),
                                   np.array([0, members, 2 * members]), z, zp, LAM_MULT, P, DETOUR,
                                   2, GX, GW)


def outcome(call):
    try:
        return call().tobytes()
    except MemoryError as e:
        assert str(e) == MESSAGE
        return "refused"


@pytest.mark.parametrize("held_by", ["this build", "the other build"])
def test_a_call_gets_half_the_room_left_after_other_promises(both_probes, variant, held_by):
    probe = both_probes[variant == "avx2"]
    holder = probe if held_by == "this build" else both_probes[variant == "sse2"]
    b = rule_bytes(probe)
    usual = one_column(probe, 1 << 40, 40, 1).tobytes()
    big = rule_bytes(probe, 4 * RHO, 0.0)
    assert big > b
    held = 3 * b + 12345
    calls = {"small": lambda r: one_column(probe, r, 40, 1),
             "big": lambda r: one_column(probe, r, 40, 2),
             "two": lambda r: two_columns(probe, r, 40)}
    cases = [
        # (held, room, call, built): a rule of b takes at most half of room - held
        (0, 2 * b, "small", True),
        (0, 2 * b - 1, "small", False),
        (held, held + 2 * b, "small", True),
        (held, held + 2 * b - 1, "small", False),
        (held, held + 2 * b, "big", True),
        (held, held + 2 * b - 1, "big", False),
        (held, held - 1, "small", False),  # more held than there is
        # two rules at once share it, each at most a quarter; the larger one is refused while
        # the smaller one may hold its promise, and the call raises
        (held, held + 4 * big, "two", True),
        (held, held + 4 * big - 4, "two", False),
    ]
    assert probe.promised_bytes() == 0
    for h, room, kind, built in cases:
        holder.promise_bytes(h)
        try:
            got = outcome(lambda: calls[kind](room))
            # every way out gives the call's promises back
            assert probe.promised_bytes() == holder.promised_bytes() == h
        finally:
            holder.give_back_bytes(h)
        assert (got != "refused") == built, (h, room, kind)
        if built and kind != "two":
            assert got == usual
    assert probe.promised_bytes() == 0


def at_once_allowed(room, b):
    """How many rules of b bytes the admission rule lets run at once in `room`."""
    n = 0
    while b <= (room - n * b) // 2:
        n += 1
    return n


@pytest.mark.parametrize("share", [0.45, 0.21])
@pytest.mark.parametrize("n_threads", [1, 2])
def test_calls_started_at_once_stay_within_the_room(probe, share, n_threads):
    # Six calls start together, each alone near its limit (the rule takes `share` of the room,
    # half of it at most) and each summing members long enough to overlap the others. A poller
    # reads the ledger while they run.
    b = rule_bytes(probe)
    room = int(b / share)
    allowed = at_once_allowed(room, b)
    assert allowed == (1 if share > 1 / 3 else 3)
    members = 8000
    usual = one_column(probe, 1 << 40, members, n_threads).tobytes()
    results = [None] * 6
    start = threading.Barrier(len(results) + 1)
    done = threading.Event()
    peak = [0]

    def run(i):
        start.wait()
        results[i] = outcome(lambda: one_column(probe, room, members, n_threads))

    def poll():
        start.wait()
        while not done.is_set():
            peak[0] = max(peak[0], probe.promised_bytes())

    workers = [threading.Thread(target=run, args=(i,)) for i in range(len(results))]
    poller = threading.Thread(target=poll)
    for t in workers + [poller]:
        t.start()
    for t in workers:
        t.join(timeout=300 * SLOWDOWN)
    done.set()
    poller.join()
    assert all(r in (usual, "refused") for r in results)
    built = sum(r == usual for r in results)
    assert built >= 1
    if allowed == 1:
        assert built < len(results), "no call overlapped another"
    assert peak[0] <= allowed * b <= room
    assert probe.promised_bytes() == 0
    # the room is whole again
    assert one_column(probe, room, 40, n_threads).tobytes() == one_column(
        probe, 1 << 40, 40, n_threads).tobytes()


def test_the_modules_share_the_ledger_with_the_probes(both_mods, both_probes):
    # the real entry of either build sees a promise made anywhere in the process
    z = np.full(8, ZM)
    for mod in both_mods:
        for probe in both_probes:
            probe.promise_bytes(1 << 62)
            try:
                with pytest.raises(MemoryError, match=MESSAGE):
                    mod.seamfield_six_columns(K_P, K_M, np.array([RHO]), np.array([0, 8]), z, -z,
                                              LAM_MULT, P, DETOUR, 0, GX, GW)
                # a call without members builds no rule and needs no room
                empty = mod.seamfield_six_columns(K_P, K_M, np.array([RHO]), np.array([0, 0]),
                                                  z[:0], z[:0], LAM_MULT, P, DETOUR, 0, GX, GW)
                assert empty.shape == (0, 6)
            finally:
                probe.give_back_bytes(1 << 62)
            out = mod.seamfield_six_columns(K_P, K_M, np.array([RHO]), np.array([0, 8]), z, -z,
                                            LAM_MULT, P, DETOUR, 0, GX, GW)
            assert np.all(np.isfinite(out))
    assert both_probes[0].promised_bytes() == 0


FORK_DURING_CALL = r"""
import importlib, os, signal, sys, threading, time
sys.path.insert(0, {here!r})
import numpy as np
import test_columns_calls_at_once as t
importlib.import_module({name!r})  # registers the fork handler
probe = importlib.import_module({probe!r})
b = t.rule_bytes(probe)
room = 2 * b
th = threading.Thread(target=lambda: t.one_column(probe, room, 20000, 1))
th.start()
while probe.promised_bytes() == 0:
    time.sleep(0.001)
# here the call in flight leaves too little
assert t.outcome(lambda: t.one_column(probe, room, 40, 1)) == "refused"
pid = os.fork()
if pid == 0:
    signal.alarm({alarm})
    # the call in flight stayed behind: the child has the whole room again
    got = probe.promised_bytes(), t.outcome(lambda: t.one_column(probe, room, 40, 1)) != "refused"
    os.write(1, repr(got).encode())
    os._exit(0)
_, status = os.waitpid(pid, 0)
th.join()
print("", status, probe.promised_bytes())
"""


def test_a_child_forked_during_a_call_has_nothing_promised(mod, probe):
    alarm = int(60 * SLOWDOWN)
    script = FORK_DURING_CALL.format(here=os.path.dirname(__file__), name=mod.__name__,
                                     probe=probe.__name__, alarm=alarm)
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                       timeout=10 * alarm)
    assert r.returncode == 0, r.stderr[-3000:]
    assert r.stdout.split() == ["(0,", "True)", "0", "0"], r.stdout
