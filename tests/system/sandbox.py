"""The sandbox itself: what every other driver relies on."""

import fcntl
import os
import struct
import subprocess

import appliance


class SandboxWorld(appliance.TestCase):
    def test_writes_to_the_appliance_paths_land_in_the_scratch_directory(self):
        for directory in ("/etc", "/usr/sbin", "/var"):
            path = os.path.join(directory, "sandbox-probe")
            appliance.write(self.cleanup_path(path), "probe")
            upper = os.path.join(appliance.SCRATCH, "upper", path.lstrip("/"))
            self.assertEqual(appliance.read(upper), b"probe")

    def test_tmp_starts_empty_and_is_writable(self):
        self.assertEqual(os.listdir("/tmp"), [])
        appliance.write(self.cleanup_path("/tmp/probe"), "x")

    def test_the_mount_table_shows_none_of_the_hosts_mounts_below_what_it_makes(self):
        # A sandbox started where the "host" (this one) has mounts under
        # /tmp, /run and /dev lists none of them: a shared machine's mounts
        # never show through to the programs and tests inside.
        scratch = self.cleanup_path("/tmp/nested-scratch")
        for made in ("/tmp/host", "/run/host", "/dev/host"):
            self.cleanup_path(made)
        table = appliance.run(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c",
             "for dir in /tmp/host /tmp/host/deeper /run/host /dev/host; do "
             "mkdir -p $dir && mount -t tmpfs host $dir || exit 99; done; "
             'exec /proc/1/exe --scratch "$0" -- /bin/cat /proc/self/mountinfo', scratch],
            timeout=60)
        self.assertEqual(table.returncode, 0, table.stderr)
        points = [line.split()[4] for line in table.stdout.decode().splitlines()]
        for top in ("/tmp", "/run", "/dev", "/proc", "/sys"):
            with self.subTest(top=top):
                under = [p for p in points if p == top or p.startswith(top + "/")]
                self.assertEqual(under.count(top), 1, points)
                self.assertFalse([p for p in under if "/host" in p], points)
        self.assertEqual([p for p in points if p.startswith("/tmp")], ["/tmp"])

    def test_own_pid_ipc_and_network_namespaces(self):
        with open("/proc/1/cmdline", "rb") as cmdline:
            self.assertIn(b"appliance-sandbox", cmdline.read())
        with open("/proc/sysvipc/msg") as queues:
            self.assertEqual(len(queues.readlines()), 1)  # the header alone
        links = appliance.run(["ip", "-o", "link", "show"]).stdout.decode()
        self.assertEqual([line.split(":")[1].strip() for line in links.splitlines()], ["lo"])
        self.assertIn("UP", appliance.run(["ip", "link", "show", "lo"]).stdout.decode())

    def test_a_tun_interface_can_be_made_and_routed(self):
        tun = os.open("/dev/net/tun", os.O_RDWR)
        try:
            request = struct.pack("16sH", b"ppp12", 0x0001 | 0x1000)  # IFF_TUN | IFF_NO_PI
            fcntl.ioctl(tun, 0x400454CA, request)  # TUNSETIFF
            with open("/proc/net/dev") as devices:
                self.assertIn("ppp12:", devices.read())
            subprocess.run(["ip", "link", "set", "ppp12", "up"], check=True)
            subprocess.run(["ip", "route", "append", "default", "dev", "ppp12", "metric", "255"],
                           check=True)
            routes = appliance.run(["ip", "route", "show"]).stdout.decode()
            self.assertIn("default dev ppp12", routes)
        finally:
            os.close(tun)
        with open("/proc/net/dev") as devices:
            self.assertNotIn("ppp12:", devices.read())

    def test_fuse_and_ptys_are_reachable(self):
        os.close(os.open("/dev/fuse", os.O_RDWR))
        leader, follower = os.openpty()
        os.close(leader)
        os.close(follower)

    def test_built_programs_and_artifacts_are_reachable(self):
        self.assertTrue(appliance.ARTIFACTS)
        for name, path in appliance.ARTIFACTS.items():
            self.assertTrue(os.path.isfile(path), name)


if __name__ == "__main__":
    appliance.main()
