"""The knotd harness that end-to-end tests of `status` use."""

from __future__ import annotations

import unittest

from dns_server import DnsServer, query, rcode

SOA = "@ SOA ns.test. hostmaster.test. 1 3600 600 86400 60\n@ NS ns.test.\n"
A, SOA_TYPE = 1, 6


class DnsServerTest(unittest.TestCase):
    def test_serves_its_zones_servfail_for_a_broken_one_refused_elsewhere(self):
        with DnsServer() as server:
            server.start({"example.test": SOA + "www A 192.0.2.7\n"},
                         broken=("broken.test",))
            answer = query(server.address, server.port, "www.example.test", A)
            self.assertIsNotNone(answer)
            self.assertEqual(rcode(answer), 0)
            self.assertTrue(answer[2] & 0x04, "authoritative")
            # One answer record; the address is its last four bytes.
            self.assertEqual(answer[6:8], b"\x00\x01")
            self.assertEqual(answer[-4:], bytes([192, 0, 2, 7]))
            self.assertEqual(rcode(query(server.address, server.port,
                                         "nothing.example.test", A)), 3)
            self.assertEqual(rcode(query(server.address, server.port,
                                         "www.broken.test", A)), 2)
            self.assertEqual(rcode(query(server.address, server.port,
                                         "www.example.org", A)), 5)
            port = server.port
        # Stopped: nothing answers there any more.
        self.assertIsNone(query("127.0.0.1", port, "example.test", SOA_TYPE,
                                timeout=0.3))

    def test_a_silent_zone_gets_no_answer_the_others_do(self):
        with DnsServer() as server:
            server.start({"example.test": SOA + "www A 192.0.2.7\n"},
                         silent=("quiet.test",))
            for name in ("quiet.test", "www.quiet.test", "WWW.Quiet.Test"):
                with self.subTest(name):
                    self.assertIsNone(query(server.address, server.port, name, A,
                                            timeout=0.3))
            answer = query(server.address, server.port, "www.example.test", A)
            self.assertIsNotNone(answer)
            self.assertEqual(answer[-4:], bytes([192, 0, 2, 7]))
            # A name that merely ends in the silent zone's letters.
            self.assertEqual(rcode(query(server.address, server.port,
                                         "notquiet.test", A)), 5)


if __name__ == "__main__":
    unittest.main()
