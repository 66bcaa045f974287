// Everything about live sources that the tests and the fuzz targets reach:
// stream URLs (url.h), a camera's or a stream's JPEG pictures (jpeg.h),
// pictures as handed over (picture.h), V4L2 cameras (v4l2_camera.h), the
// network stream's options (stream_packets.h) and the reader thread
// (reader.h).
#pragma once

#include "server/jpeg.h"
#include "server/picture.h"
#include "server/reader.h"
#include "server/stream_packets.h"
#include "server/url.h"
#include "server/v4l2_camera.h"
