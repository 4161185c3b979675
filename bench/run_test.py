#!/usr/bin/env python3
"""Checks of the relay benchmark's own arithmetic (bench/run.py)."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run  # noqa: E402


class CpuUsedTest(unittest.TestCase):
    def test_the_tls_chain_counts_both_haproxies(self):
        # One hop of the chain is half of both haproxies' CPU: the inner
        # one's seconds must not be left out of "relay".
        used = run.cpu_used({"relay": 1.0, "relay2": 2.0}, {"relay": 4.0, "relay2": 7.0})
        self.assertEqual(used, {"relay_cpu_s": 8.0})

    def test_the_tunnel_keeps_client_and_server_apart(self):
        used = run.cpu_used({"client": 1.0, "server": 0.5}, {"client": 3.5, "server": 1.0})
        self.assertEqual(used, {"client_cpu_s": 2.5, "server_cpu_s": 0.5})


if __name__ == "__main__":
    unittest.main()
