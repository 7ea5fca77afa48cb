#!/usr/bin/python3
"""The tests' RTSP camera: GStreamer's RTSP server on 127.0.0.1 serving pre-encoded streams.

Each --mount names a path and the packet files it loops (written by the tests from FFmpeg's
encoders: a 4-byte big-endian length, a key byte, the packet), with the payloader to use.
Prints "PORT <n>" once it listens, then one line per request it answers ("RESP <method>
<status> <seconds>"), per closed connection ("CLOSED <seconds>") and per client
("CLIENT <seconds>"), and the Transport header of every SETUP ("TRANSPORT <text>").
--protocols tcp or udp limits the lower transports a client may set up (others get 461).
Commands on stdin: "stall <seconds>" stops the data of every stream
for that long. It ends when stdin closes, so it never outlives its test.
"""
import argparse
import struct
import sys
import time

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402

stall_until = 0.0


def log(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def load(path):
    data = open(path, "rb").read()
    packets = []
    pos = 0
    while pos + 5 <= len(data):
        (n,) = struct.unpack(">I", data[pos:pos + 4])
        packets.append(data[pos + 5:pos + 5 + n])
        pos += 5 + n
    return packets


VIDEO = {
    "h264": ("video/x-h264,stream-format=byte-stream,alignment=au", "h264parse", "rtph264pay"),
    "h264avc": ("video/x-h264,stream-format=avc,alignment=au", "h264parse", "rtph264pay"),
    "h265": ("video/x-h265,stream-format=byte-stream,alignment=au", "h265parse", "rtph265pay"),
    "mpeg4": ("video/mpeg,mpegversion=4,systemstream=false", "mpeg4videoparse", "rtpmp4vpay"),
    "jpeg": ("image/jpeg", "jpegparse", "rtpjpegpay"),
}
AUDIO = {
    "aac": ("audio/mpeg,mpegversion=4,stream-format=adts", "aacparse", "rtpmp4gpay"),
    "pcmu": ("audio/x-mulaw,rate=8000,channels=1", "identity", "rtppcmupay"),
    "pcma": ("audio/x-alaw,rate=8000,channels=1", "identity", "rtppcmapay"),
    "g726": ("audio/x-adpcm,layout=g726,bitrate=32000,rate=8000,channels=1", "identity",
             "rtpg726pay"),
}


class Feed:
    """Pushes one stream's packets into its appsrc in a loop, timestamped at its rate."""

    def __init__(self, packets, duration_ns):
        self.packets = packets
        self.duration = duration_ns
        self.index = 0
        self.ts = 0
        self.waiting = False

    def need(self, src, _length):
        self.push(src)

    def push(self, src):
        if time.monotonic() < stall_until:
            if not self.waiting:
                self.waiting = True
                GLib.timeout_add(20, self.retry, src)
            return
        clock = src.get_clock()
        if clock is not None and self.waiting:
            # Back from a stall: the stream goes on at the present, not in a burst.
            now = clock.get_time() - src.get_base_time()
            self.ts = max(self.ts, now)
        self.waiting = False
        data = self.packets[self.index]
        self.index = (self.index + 1) % len(self.packets)
        buf = Gst.Buffer.new_wrapped(data)
        buf.pts = self.ts
        buf.dts = self.ts
        buf.duration = self.duration
        self.ts += self.duration
        src.emit("push-buffer", buf)

    def retry(self, src):
        self.push(src)
        return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--mount", action="append", default=[],
                        help="path,video=FILE,vcodec=h264,fps=25[,audio=FILE,acodec=aac,"
                             "aduration_us=N][,mtu=N][,aggregate=none|zero-latency|max]"
                             "[,config=-1|0][,tsoffset=N]")
    parser.add_argument("--basic", default="")
    parser.add_argument("--digest", default="")
    parser.add_argument("--timeout", type=int, default=0)
    parser.add_argument("--protocols", default="", choices=["", "tcp", "udp"])
    args = parser.parse_args()

    Gst.init(None)
    # PyGObject looks introspected functions up on first use, and two streaming threads that
    # reach the same one first at the same moment can find it missing ("Gst.Buffer has no
    # attribute new_wrapped"): look up here, before any stream runs, those the feeds call.
    for owner, name in ((Gst.Buffer, "new_wrapped"), (Gst.Element, "get_clock"),
                        (Gst.Element, "get_base_time"), (Gst.Clock, "get_time"),
                        (GLib, "timeout_add")):
        getattr(owner, name)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(str(args.port))
    mounts = server.get_mount_points()

    auth = None
    if args.basic or args.digest:
        auth = GstRtspServer.RTSPAuth()
        token = GstRtspServer.RTSPToken()
        token.set_string("media.factory.role", "user")
        if args.basic:
            user, password = args.basic.split(":", 1)
            auth.add_basic(GstRtspServer.RTSPAuth.make_basic(user, password), token)
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.BASIC)
        else:
            user, password = args.digest.split(":", 1)
            auth.add_digest(user, password, token)
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
        server.set_auth(auth)

    for spec in args.mount:
        parts = spec.split(",")
        path = parts[0]
        opts = dict(p.split("=", 1) for p in parts[1:])
        elements = []
        feeds = {}
        pay = 0
        if "video" in opts:
            caps, parse, payloader = VIDEO[opts["vcodec"]]
            if "codec_data" in opts:
                caps += ",codec_data=(buffer)%s" % opts["codec_data"]
            extra = ""
            if "mtu" in opts:
                extra += " mtu=%s" % opts["mtu"]
            if "aggregate" in opts and opts["vcodec"] in ("h264", "h264avc", "h265"):
                extra += " aggregate-mode=%s" % opts["aggregate"]
            if "config" in opts and opts["vcodec"] in ("h264", "h265", "mpeg4"):
                extra += " config-interval=%s" % opts["config"]
            if "tsoffset" in opts:
                # The RTP timestamp of the first frame (random when not given).
                extra += " timestamp-offset=%s" % opts["tsoffset"]
            pt = 26 if opts["vcodec"] == "jpeg" else 96
            elements.append("appsrc name=vsrc format=time caps=\"%s\" ! %s ! %s name=pay%d pt=%d%s"
                            % (caps, parse, payloader, pay, pt, extra))
            feeds["vsrc"] = (load(opts["video"]), int(1e9 / int(opts.get("fps", "25"))))
            pay += 1
        if "audio" in opts:
            caps, parse, payloader = AUDIO[opts["acodec"]]
            pt = {"pcmu": 0, "pcma": 8}.get(opts["acodec"], 97)
            elements.append("appsrc name=asrc format=time caps=\"%s\" ! %s ! %s name=pay%d pt=%d"
                            % (caps, parse, payloader, pay, pt))
            feeds["asrc"] = (load(opts["audio"]), int(opts["aduration_us"]) * 1000)
        factory = GstRtspServer.RTSPMediaFactory()
        factory.set_launch("( " + " ".join(elements) + " )")
        if args.protocols == "tcp":
            factory.set_protocols(GstRtsp.RTSPLowerTrans.TCP)
        elif args.protocols == "udp":
            factory.set_protocols(GstRtsp.RTSPLowerTrans.UDP)
        if auth is not None:
            permissions = GstRtspServer.RTSPPermissions()
            permissions.add_permission_for_role("user", "media.factory.access", True)
            permissions.add_permission_for_role("user", "media.factory.construct", True)
            factory.set_permissions(permissions)

        def configure(_factory, media, feeds=feeds):
            element = media.get_element()
            for name, (packets, duration) in feeds.items():
                src = element.get_by_name_recurse_up(name)
                feed = Feed(packets, duration)
                media._feeds = getattr(media, "_feeds", []) + [feed]
                src.connect("need-data", feed.need)

        factory.connect("media-configure", configure)
        mounts.add_factory(path, factory)

    def on_client(_server, client):
        log("CLIENT %.3f" % time.monotonic())

        def on_send(_client, _session, message):
            ok, code, _reason, _version = message.parse_response()
            if ok == GstRtsp.RTSPResult.OK:
                log("RESP %d %.3f" % (int(code), time.monotonic()))

        def on_request(name):
            return lambda _client, _context: log("REQ %s %.3f" % (name, time.monotonic()))

        client.connect("send-message", on_send)

        def on_setup(_client, context):
            ok, value = context.request.get_header(GstRtsp.RTSPHeaderField.TRANSPORT, 0)
            log("TRANSPORT %s" % (value if ok == GstRtsp.RTSPResult.OK else ""))

        client.connect("pre-setup-request", lambda c, ctx: (on_setup(c, ctx),
                                                            GstRtsp.RTSPStatusCode.OK)[1])
        for signal, name in (("options-request", "OPTIONS"), ("describe-request", "DESCRIBE"),
                             ("setup-request", "SETUP"), ("play-request", "PLAY"),
                             ("teardown-request", "TEARDOWN"),
                             ("get-parameter-request", "GET_PARAMETER"),
                             ("set-parameter-request", "SET_PARAMETER")):
            client.connect(signal, on_request(name))
        client.connect("closed", lambda _c: log("CLOSED %.3f" % time.monotonic()))
        if args.timeout > 0:
            client.connect("new-session", lambda _c, session: session.set_timeout(args.timeout))

    server.connect("client-connected", on_client)
    loop = GLib.MainLoop()
    if server.attach(None) == 0:
        log("FAILED")
        return 1

    def cleanup():
        server.get_session_pool().cleanup()
        return True

    GLib.timeout_add(500, cleanup)

    def on_stdin(channel, condition):
        global stall_until
        if condition & (GLib.IOCondition.HUP | GLib.IOCondition.ERR):
            loop.quit()
            return False
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        words = line.split()
        if len(words) == 2 and words[0] == "stall":
            stall_until = time.monotonic() + float(words[1])
        return True

    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()),
                      GLib.PRIORITY_DEFAULT, GLib.IOCondition.IN | GLib.IOCondition.HUP,
                      on_stdin)
    log("PORT %d" % server.get_bound_port())
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
