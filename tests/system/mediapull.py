"""mediapull's command line, device list and the dump's early stops."""

import os

import appliance
import mediapull_world as world
from mediapull_world import mediapull

USAGE = (b"Usage: mediapull <OPTIONS>\n"
         b"iPhone/iPodTouch Controller.\n\n"
         b"  -l, --list                 list devices\n"
         b"  -u, --uuid UUID            specify device by its 40-digit device UUID\n"
         b"  -d, --dump location        dump all media in iPhone/iPodTouch to location\n"
         b"  -p, --progress location    save progress to location\n"
         b"  -M, --max-progress [0-100] the maximum number of the progress\n")
UUID = "0123456789abcdef0123456789abcdef01234567"


class CommandLine(world.World):
    def test_usage_text_for_no_option_an_option_error_or_a_stray_word(self):
        for args in ([], ["-x"], ["-d", "/var", "--nosuch"], ["--dump"], ["word"]):
            with self.subTest(args=args):
                self.assertRun(mediapull(*args), 0, USAGE)

    def test_the_last_of_list_and_dump_decides(self):
        world.devices(world.device_line("abc"))
        listing = b"ID:1\tProdID:0x12a8\tLocation:0x1d100000\tSerial:abc\n"
        self.assertRun(mediapull("-d", "/nonexistent", "-l"), 0, listing)
        self.assertRun(mediapull("--dump=/nonexistent", "--li"), 0, listing)
        self.assertRun(mediapull("-l", "-d", "/nonexistent"), 255,
                       b"Fail to dump media. /nonexistent doesn't exist.\n")
        self.assertRun(mediapull("-x", "--du", "/nonexistent"), 255,
                       b"Fail to dump media. /nonexistent doesn't exist.\n")

    def test_progress_file_is_removed_at_its_resolved_path_whatever_the_action(self):
        os.makedirs("/var/work/sub")
        self.cleanup_path("/var/work")
        appliance.write("/var/work/progress", "old")
        self.assertRun(mediapull("-p", "sub/../progress", "-l", cwd="/var/work"), 0)
        self.assertFalse(os.path.exists("/var/work/progress"))

    def test_paths_too_long_for_their_field_are_refused_and_nothing_is_removed(self):
        directory = "/var/" + "d" * 100
        os.makedirs(directory)
        self.cleanup_path(directory)
        long_path = directory + "/" + "p" * 40  # 146 characters; its first 127 name a file
        victim = appliance.write(long_path[:127], "keep me")
        refused = b"Fail to use %s. Its path is longer than 127 characters.\n" % long_path.encode()
        for option in ("-p", "-d", "--progress", "--dump"):
            with self.subTest(option=option):
                # The last of -l and -d decides: a list after a refused path lists.
                dump = option in ("-d", "--dump")
                self.assertRun(mediapull("-l", option, long_path), 255 if dump else 0, refused)
                self.assertRun(mediapull(option, long_path, "-l"), 0, refused)
                self.assertEqual(appliance.read(victim), b"keep me")
        relative = "p" * 40  # resolved against the current directory
        self.assertRun(mediapull("-p", relative, cwd=directory), 255,
                       b"Fail to use %s. Its path is longer than 127 characters.\n"
                       % relative.encode())
        self.assertEqual(appliance.read(victim), b"keep me")
        # Every option is taken before the refusal: yesterday's progress goes.
        yesterday = appliance.write("/run/progress", "100\nFinish copying data")
        self.assertRun(mediapull("-d", long_path, "-p", yesterday), 255,
                       b"Fail to use %s. Its path is longer than 127 characters.\n"
                       % long_path.encode())
        self.assertFalse(os.path.exists(yesterday))


class DeviceList(world.World):
    def test_lines_in_reverse_order_with_the_odd_ones(self):
        world.devices(
            world.device_line("firstdevice", id=3, product=0x12A8, location=0x1D100000),
            "Found these devices:",
            "<MuxDevice: ID 4 ProdID 0x12ab Serial '%s' Location 0x2>" % ("S" * 50),
            world.device_line("x" * 10, id=5) + " " + "y" * 150,  # 200 characters: two pieces
            "<MuxDevice: ID -2 ProdID 1 Serial 'last' Location ff>")
        self.assertRun(mediapull("--list"), 0,
                       b"ID:-2\tProdID:0x1\tLocation:0xff\tSerial:last\n"
                       b"ID:0\tProdID:0x0\tLocation:0x0\tSerial:\n"
                       b"ID:5\tProdID:0x12a8\tLocation:0x1d100000\tSerial:xxxxxxxxxx\n"
                       b"ID:4\tProdID:0x12ab\tLocation:0x0\tSerial:" + b"S" * 43 + b"\n"
                       b"ID:0\tProdID:0x0\tLocation:0x0\tSerial:\n"
                       b"ID:3\tProdID:0x12a8\tLocation:0x1d100000\tSerial:firstdevice\n")

    def test_output_of_any_length_or_bytes_never_breaks_the_list(self):
        huge = b"<" + os.urandom(3 << 20).replace(b"\n", b"") + b"\n"
        world.devices(raw=huge + b"\x00\xff\n" + world.device_line("tail").encode())  # no line feed
        result = mediapull("-l")
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        lines = result.stdout.splitlines()
        self.assertEqual(lines[0], b"ID:1\tProdID:0x12a8\tLocation:0x1d100000\tSerial:tail")
        self.assertEqual(set(lines[1:]), {b"ID:0\tProdID:0x0\tLocation:0x0\tSerial:"})

    def test_no_script_output_or_no_interpreter_lists_nothing(self):
        self.assertRun(mediapull("-l"), 0)
        os.unlink("/usr/local/bin/python")
        world.devices(world.device_line("abc"))
        self.assertRun(mediapull("-l", env={"PATH": "/usr/local/bin:/usr/sbin"}), 0)


class EarlyStops(world.World):
    def dump(self, *args):
        return mediapull("-d", world.STORAGE, *args)

    def test_each_stop_before_the_mount_has_its_message_and_status_255(self):
        appliance.write("/var/plain-file", "")
        self.cleanup_path("/var/plain-file")
        self.assertRun(mediapull("-d", "/var/missing/deeper/x"), 255,
                       b"Fail to dump media. /var/missing doesn't exist.\n")
        self.assertRun(mediapull("-d", "/var/plain-file"), 255,
                       b"Fail to dump media. /var/plain-file isn't a directory.\n")
        self.assertRun(self.dump("-p", "/run/progress"), 255,
                       b"Fail to dump media. Havn't any available iPhone/iPodTouch.\n")
        world.devices(world.device_line(UUID))
        self.assertRun(self.dump("-u", "nosuchdevice"), 255,
                       b"Fail to dump media. Device with UUID nosuchdevice doesn't exist.\n")
        self.assertRun(self.dump("-u", UUID[:39]), 255,  # the whole serial must match
                       b"Fail to dump media. Device with UUID %s doesn't exist.\n"
                       % UUID[:39].encode())
        self.assertEqual(os.listdir("/tmp"), [])
        self.assertFalse(os.path.exists("/run/progress"))
        self.assertEqual(world.ifuse_calls(), [])

        os.mkdir("/tmp/idevice_" + UUID)
        self.assertRun(self.dump(), 255,
                       b"Fail to dump media. Can not create /tmp/idevice_%s.\n" % UUID.encode())
        self.assertEqual(world.ifuse_calls(), [])


if __name__ == "__main__":
    appliance.main()
