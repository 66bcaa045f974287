#!/usr/bin/python3
"""A small RTSP camera on 127.0.0.1, for testing and timing stream sources.

GStreamer's RTSP server (python3-gi, gir1.2-gst-rtsp-server-1.0) serves one
stream at /cam: GStreamer's colour bars, live at 25 fps, as H.264 (x264,
tuned for low delay) or as JPEG images. Debian's /usr/bin/python3 is the one
with the GStreamer bindings.

  rtsp_server.py [--port P] [--codec h264|mjpeg] [--size WxH]
                 [--user U --password W] [--stdin]
  rtsp_server.py --check

--port 0 (the default) picks a free port. Once it listens it prints
"rtsp://127.0.0.1:PORT/cam" on standard output. With --user and --password
a client must give them (basic authentication). --stdin serves the raw BGR
pictures of --size that arrive on standard input instead of the bars (a
program that stamps its pictures can then time them). SIGINT or SIGTERM
ends it. --check prints what is missing to run it, with the Debian packages
that bring it, on one line, and ends with status 1 (0 when all is there).
"""

import argparse
import signal
import sys
import threading

LOOPBACK = "127.0.0.1"
MOUNT = "/cam"
ROLE = "viewer"
FEED = "feed"  # the appsrc of --stdin

# Without format=I420 the JPEG payloader refuses the stream.
ENCODERS = {
    "h264": "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=25 ! rtph264pay name=pay0 pt=96",
    "mjpeg": "jpegenc ! rtpjpegpay name=pay0 pt=26",
}


# Every element a pipeline above may use, and the Debian package it is in.
ELEMENTS = {
    "videotestsrc": "gstreamer1.0-plugins-base",
    "videoconvert": "gstreamer1.0-plugins-base",
    "appsrc": "gstreamer1.0-plugins-base",
    "x264enc": "gstreamer1.0-plugins-ugly",
    "rtph264pay": "gstreamer1.0-plugins-good",
    "jpegenc": "gstreamer1.0-plugins-good",
    "rtpjpegpay": "gstreamer1.0-plugins-good",
}


def load_gstreamer():
    """GStreamer's modules, or None when the bindings are not installed."""
    try:
        import gi

        gi.require_version("Gst", "1.0")
        gi.require_version("GstRtspServer", "1.0")
        from gi.repository import GLib, Gst, GstRtspServer
    except (ImportError, ValueError):
        return None
    Gst.init(None)
    return GLib, Gst, GstRtspServer


def missing(modules):
    """What is not installed, with the packages that bring it."""
    if modules is None:
        return ["GStreamer's RTSP server for Python (python3-gi, gir1.2-gst-rtsp-server-1.0)"]
    gst = modules[1]
    return [f"{name} ({package})" for name, package in ELEMENTS.items() if not gst.ElementFactory.find(name)]


def launch_line(args, width, height):
    caps = f"video/x-raw,format=I420,width={width},height={height},framerate=25/1"
    if args.stdin:
        # Live, and each picture timed as it arrives: GStreamer then sends
        # it at once rather than at a time of its own reckoning.
        source = (f"appsrc name={FEED} is-live=true do-timestamp=true format=time "
                  f"caps=video/x-raw,format=BGR,width={width},height={height},framerate=25/1 ! "
                  f"videoconvert ! {caps}")
    else:
        source = f"videotestsrc is-live=true ! {caps}"
    return f"( {source} ! {ENCODERS[args.codec]} )"


def feed_from_stdin(Gst, media, size):
    """Pushes each picture of standard input into the media's appsrc, from a
    thread of its own, until standard input ends."""
    feed = media.get_element().get_child_by_name(FEED)

    def run():
        while True:
            picture = sys.stdin.buffer.read(size)
            if len(picture) < size:
                feed.emit("end-of-stream")
                return
            feed.emit("push-buffer", Gst.Buffer.new_wrapped(picture))

    threading.Thread(target=run, daemon=True).start()


def require_password(GstRtspServer, server, factory, user, password):
    auth = GstRtspServer.RTSPAuth()
    token = GstRtspServer.RTSPToken()
    token.set_string(GstRtspServer.RTSP_TOKEN_MEDIA_FACTORY_ROLE, ROLE)
    auth.add_basic(GstRtspServer.RTSPAuth.make_basic(user, password), token)
    server.set_auth(auth)
    permissions = GstRtspServer.RTSPPermissions()
    for permission in (GstRtspServer.RTSP_PERM_MEDIA_FACTORY_ACCESS, GstRtspServer.RTSP_PERM_MEDIA_FACTORY_CONSTRUCT):
        permissions.add_permission_for_role(ROLE, permission, True)
    factory.set_permissions(permissions)


def main():
    parser = argparse.ArgumentParser(description="RTSP test camera on 127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--codec", choices=sorted(ENCODERS), default="h264")
    parser.add_argument("--size", default="640x480")
    parser.add_argument("--user")
    parser.add_argument("--password")
    parser.add_argument("--stdin", action="store_true")
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args()
    modules = load_gstreamer()
    lacking = missing(modules)
    if args.check or lacking:
        if lacking:
            print("missing: " + ", ".join(lacking), flush=True)
        return 1 if lacking else 0
    GLib, Gst, GstRtspServer = modules
    if (args.user is None) != (args.password is None):
        parser.error("--user and --password go together")
    try:
        width, height = (int(side) for side in args.size.split("x"))
    except ValueError:
        parser.error(f"--size: not WxH: {args.size}")

    server = GstRtspServer.RTSPServer()
    server.set_address(LOOPBACK)
    server.set_service(str(args.port))
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(launch_line(args, width, height))
    # Every client watches the one pipeline, as with a real camera.
    factory.set_shared(True)
    if args.stdin:
        factory.connect("media-configure", lambda _, media: feed_from_stdin(Gst, media, width * height * 3))
    server.get_mount_points().add_factory(MOUNT, factory)
    if args.user is not None:
        require_password(GstRtspServer, server, factory, args.user, args.password)
    if server.attach(None) == 0:
        print(f"rtsp_server.py: cannot listen on {LOOPBACK}:{args.port}", file=sys.stderr)
        return 1
    print(f"rtsp://{LOOPBACK}:{server.get_bound_port()}{MOUNT}", flush=True)

    loop = GLib.MainLoop()
    for number in (signal.SIGINT, signal.SIGTERM):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, number, loop.quit)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
