#!/usr/bin/env python3
"""Orders per domain per certificate lifetime for a fleet sharing one store.

Starts pebble (certificates of 90 s), HAProxy in TCP mode and N kova
instances (127.0.0.71...) sharing the certs directory or Redis, exactly as
tests/e2e/test_fleet.py does, lets them run for SECONDS, then prints per
domain the orders the instances logged (with a bar) and the distinct
serials the instances serve at the end, and the orders pebble added and the
accounts it registered. One instance gives the orders one lifetime needs;
run it with the binary before a change and after it, side by side:

    python3 bench/fleet_orders.py [--instances 3] [--seconds 200] [--store dir|redis] [path/to/kova]
"""

import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("kova", nargs="?", default=os.path.join(HERE, "..", "build", "kova"))
    ap.add_argument("--instances", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=200)
    ap.add_argument("--store", choices=("dir", "redis"), default="dir")
    args = ap.parse_args()
    os.environ["KOVA_BIN"] = os.path.abspath(args.kova)
    import harness
    harness.KOVA_BIN = os.environ["KOVA_BIN"]
    import test_fleet as tf

    del tf.INSTANCES[args.instances:]

    class Run(tf.FleetBase):
        STORE = args.store

        def __init__(self):
            pass

    Run.setUpClass()
    try:
        started = time.time()
        time.sleep(args.seconds)
        run = Run()
        lifetimes = (time.time() - started) / tf.VALIDITY
        print(f"{args.instances} instance(s), store {args.store}, {time.time() - started:.0f} s "
              f"({lifetimes:.1f} lifetimes of {tf.VALIDITY} s), binary {args.kova}")
        for name in (tf.PLAIN, tf.TLS_ONLY):
            n = run.issued(name)
            print(f"  {name:22} {n:3} orders {'#' * n:30} served now: {len(set(run.serials(name)))} serial(s)")
        print(f"  pebble: {run.orders()} orders added, {run.accounts()} account(s)")
        # Orders that issued nothing say why here.
        for k in run.kovas:
            for line in k.output().splitlines():
                if "[AutoCert] ERR" in line:
                    print("  " + line[:300])
    finally:
        Run.tearDownClass()


if __name__ == "__main__":
    main()
