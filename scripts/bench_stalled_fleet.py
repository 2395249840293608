"""How long a fleet's unattended run takes when one branded endpoint never
answers, or never finishes its handshake: the real binary against the
local service, 50 tenants whose endpoints serve their files, one of them
stalled; `sync -dryRun` and `status -f` with the default probe limit.

    OSSIMAR_BINARY=build/ossimar python3 scripts/bench_stalled_fleet.py [TENANTS]
"""

import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
from harness import DEFAULT_USER, E2ETestCase, run_env  # noqa: E402

TENANTS = int(sys.argv.pop(1)) if len(sys.argv) > 1 else 50


class StalledFleet(E2ETestCase):
    def test_stalled_fleet(self):
        s = self.start_service("--user", f"{DEFAULT_USER}:unused", "--pending-probes", "0",
                               "--any-tenant")
        names = [f"m{i}.fleet.localhost" for i in range(TENANTS)]
        ids = [f"{i:08d}-2222-3333-4444-555555555555" for i in range(TENANTS)]
        stalled = names[TENANTS // 2]
        s.issue_batch(names, self.work_dir / "live", days=90)
        fleet = self.work_dir / "fleet.toml"
        fleet.write_text(f'user = "{DEFAULT_USER}"\nhostURL = "{s.entry_url}"\n' + "".join(
            f'[[tenant]]\nid = "{t}"\ncname = "{n}"\n'
            f'cert = "live/{n}/fullchain.pem"\nkey = "live/{n}/privkey.pem"\n'
            for t, n in zip(ids, names)))
        print(f"\n{TENANTS} tenants, {stalled} stalled", flush=True)
        for how in ("no answer", "no handshake"):
            s.reset()
            for t, n in zip(ids, names):
                files = self.work_dir / "live" / n
                s.certificate(server_name=n, tenant_id=t,
                              cert_pem=(files / "fullchain.pem").read_text(),
                              key_pem=(files / "privkey.pem").read_text())
            if how == "no answer":
                s.script(endpoint="branded", cname=stalled, stall=True, times=-1)
            else:
                s.stall_handshake(stalled)
            for args in (["sync", "-dryRun"], ["status"]):
                start = time.monotonic()
                run = self.ossimar(s, [args[0], "-f", str(fleet), *args[1:]], env=run_env(s),
                                   timeout=300)
                took = time.monotonic() - start
                last = run.stdout.splitlines()[-1] if run.stdout else ""
                print(f"{how:12}  {' '.join(args):13}  exit {run.status}  {took:5.1f} s  {last}",
                      flush=True)


if __name__ == "__main__":
    unittest.main(verbosity=0)
