#include <cstring>

#include "LumtaraRenderKit/video/AssetWriter.h"
#include "LumtaraRenderKit/video/EncodeError.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace quorlin::renderkit {
namespace {

constexpr std::int64_t kTicksPerFrame = 1000;
// The most frames from one key frame to the next. The file is cut into a fragment at each key
// frame, and a fragment's frames stay in memory until it is written.
constexpr int kLongestKeyFrameInterval = 250;
// The most frames the encoder may hold without returning them. It holds its lookahead (5 frames
// at this preset) and one frame for each frame thread; an encoder holding more has stopped, and
// every further frame would stay in its memory.
constexpr std::int64_t kMostFramesHeld = 64;

std::string libavText(int status) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(status, text, sizeof text);
  return text;
}

class LibavAssetWriter final : public AssetWriter {
 public:
  LibavAssetWriter(const std::filesystem::path& outputURL, std::int64_t width, std::int64_t height,
                   std::int32_t timescale)
      : path_(outputURL.string()),
        width_(static_cast<int>(width)),
        height_(static_cast<int>(height)),
        timescale_(timescale) {
    try {
      setUp();
    } catch (...) {
      release();
      throw;
    }
  }

  ~LibavAssetWriter() override { release(); }

  bool canAddInput() override { return stream_ == nullptr; }

 private:
  void setUp() {
    if (int status = avformat_alloc_output_context2(&format_, nullptr, "mp4", path_.c_str()); status < 0) {
      throw EncodeError::writerSetupFailed(libavText(status));
    }
    const AVCodec* codec = avcodec_find_encoder_by_name("libx265");
    if (!codec) throw EncodeError::writerSetupFailed("no HEVC encoder (libx265) in libavcodec");
    codecContext_ = avcodec_alloc_context3(codec);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (!codecContext_ || !frame_ || !packet_) throw EncodeError::writerSetupFailed("out of memory");

    // 4:2:0 halves both sides, so an odd side would lose its last row or column; 4:4:4 keeps it.
    const AVPixelFormat pixelFormat = (width_ % 2 == 0 && height_ % 2 == 0) ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_YUV444P;
    codecContext_->width = width_;
    codecContext_->height = height_;
    codecContext_->pix_fmt = pixelFormat;
    codecContext_->time_base = AVRational{1, timescale_};
    codecContext_->framerate = AVRational{timescale_, 1000};
    codecContext_->color_range = AVCOL_RANGE_MPEG;
    codecContext_->colorspace = AVCOL_SPC_SMPTE170M;
    codecContext_->color_primaries = AVCOL_PRI_SMPTE170M;
    codecContext_->color_trc = AVCOL_TRC_SMPTE170M;
    if (format_->oformat->flags & AVFMT_GLOBALHEADER) codecContext_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // No B-frames, so each frame is presented at the time it was appended with, from zero. A side
    // below 32 pixels makes x265 code 16-pixel units, which no level above 4.1 allows: a movie
    // of 8192x16 then carries no level rather than failing. The lookahead's cu-tree writes past
    // its buffers for pictures this small in libx265 3.5, and solid frames gain nothing from it.
    // libx265 3.5's thread pool now and then loses the lookahead's work: the encoder then takes
    // frames and returns none, holding every one in memory, or hangs or crashes as the movie
    // ends. Without the pool the lookahead runs on the calling thread, and solid frames encode
    // as fast.
    const std::string parameters = "log-level=none:bframes=0:cutree=0:allow-non-conformance=1:pools=none:keyint=" +
                                   std::to_string(kLongestKeyFrameInterval);
    for (const auto& [name, value] : {std::pair<const char*, std::string>{"preset", "ultrafast"},
                                      std::pair<const char*, std::string>{"x265-params", parameters}}) {
      if (int status = av_opt_set(codecContext_->priv_data, name, value.c_str(), 0); status < 0) {
        throw EncodeError::writerSetupFailed("HEVC encoder " + std::string(name) + ": " + libavText(status));
      }
    }
    if (int status = avcodec_open2(codecContext_, codec, nullptr); status < 0) {
      throw EncodeError::writerSetupFailed("HEVC encoder: " + libavText(status));
    }
    scaler_ = sws_getContext(width_, height_, AV_PIX_FMT_BGRA, width_, height_, pixelFormat, SWS_BILINEAR, nullptr,
                             nullptr, nullptr);
    if (!scaler_) throw EncodeError::writerSetupFailed("no BGRA converter");
    frame_->format = pixelFormat;
    frame_->width = width_;
    frame_->height = height_;
    if (int status = av_frame_get_buffer(frame_, 0); status < 0)
      throw EncodeError::writerSetupFailed(libavText(status));
  }

  // A movie that was never finished stays on disk as far as it was written.
  void release() {
    if (format_ && format_->pb) avio_closep(&format_->pb);
    sws_freeContext(scaler_);
    scaler_ = nullptr;
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&codecContext_);
    avformat_free_context(format_);
    format_ = nullptr;
  }

 public:
  // A failure here is reported by startWriting, which the writer calls next.
  void addInput() override {
    stream_ = avformat_new_stream(format_, nullptr);
    if (!stream_) return;
    if (int status = avcodec_parameters_from_context(stream_->codecpar, codecContext_); status < 0) {
      fail(libavText(status));
      return;
    }
    stream_->codecpar->codec_tag = MKTAG('h', 'v', 'c', '1');
    stream_->time_base = AVRational{1, timescale_};
  }

  bool startWriting() override {
    if (!stream_) return fail("no video input");
    if (status_ == Status::failed) return false;
    if (int status = avio_open(&format_->pb, path_.c_str(), AVIO_FLAG_WRITE); status < 0)
      return fail(libavText(status));
    // A plain MPEG-4 file keeps an index entry of every frame in memory until its end, so memory
    // would grow with the movie. Fragments carry the index of their own frames and go to the file
    // as they close (flushed, not once 256 KiB have gathered), and without the table of fragments
    // at the end nothing accumulates; readers find the fragments by walking the file. A write the
    // disk refuses fails the frame whose fragment it was.
    format_->flush_packets = 1;
    AVDictionary* options = nullptr;
    int status = av_dict_set_int(&options, "video_track_timescale", timescale_, 0);
    if (status >= 0) status = av_dict_set(&options, "movflags", "frag_keyframe+skip_trailer", 0);
    if (status >= 0) status = avformat_write_header(format_, &options);
    av_dict_free(&options);
    if (status < 0) return fail(libavText(status));
    headerWritten_ = true;
    status_ = Status::writing;
    return true;
  }

  void startSessionAtZero() override {}

  // Encoding runs inside the append, so the encoder is always ready; an append after a failure is
  // refused by the append itself.
  bool isReadyForMoreMediaData() override { return true; }

  bool appendPixelBuffer(const PixelBuffer& buffer, std::int64_t value, std::int32_t timescale) override {
    if (status_ != Status::writing) return false;
    if (buffer.width() != width_ || buffer.height() != height_ || !buffer.baseAddress()) {
      return fail("pixel buffer is " + std::to_string(buffer.width()) + "x" + std::to_string(buffer.height()) +
                  ", the track " + std::to_string(width_) + "x" + std::to_string(height_));
    }
    if (int status = av_frame_make_writable(frame_); status < 0) return fail(libavText(status));
    const std::uint8_t* source[1] = {buffer.baseAddress()};
    const int sourceStride[1] = {static_cast<int>(buffer.bytesPerRow())};
    if (int rows = sws_scale(scaler_, source, sourceStride, 0, height_, frame_->data, frame_->linesize);
        rows != height_) {
      return fail(rows < 0 ? libavText(rows) : "BGRA conversion gave " + std::to_string(rows) + " rows");
    }
    frame_->pts = av_rescale_q(value, AVRational{1, timescale}, codecContext_->time_base);
    // The encoder takes a frame only once the packets it has made are taken: nothing piles up
    // between the two, however many frames come.
    int status = avcodec_send_frame(codecContext_, frame_);
    if (status == AVERROR(EAGAIN)) {
      if (!drain()) return false;
      status = avcodec_send_frame(codecContext_, frame_);
    }
    if (status < 0) return fail(libavText(status));
    ++framesTaken_;
    if (!drain()) return false;
    if (framesTaken_ - packetsReturned_ > kMostFramesHeld) {
      return fail("the HEVC encoder holds " + std::to_string(framesTaken_ - packetsReturned_) +
                  " frames and returns none");
    }
    return true;
  }

  void markAsFinished() override {}

  void finishWriting() override {
    if (status_ != Status::writing) return;
    if (int status = avcodec_send_frame(codecContext_, nullptr); status < 0) {
      fail(libavText(status));
      return;
    }
    if (!drain()) return;
    if (int status = av_write_trailer(format_); status < 0) {
      fail(libavText(status));
      return;
    }
    if (int status = avio_closep(&format_->pb); status < 0) {
      fail(libavText(status));
      return;
    }
    status_ = Status::completed;
  }

  Status status() override { return status_; }
  std::optional<std::string> error() override { return error_; }

 private:
  bool fail(std::string text) {
    status_ = Status::failed;
    error_ = std::move(text);
    return false;
  }

  // Writes every packet the encoder has ready.
  bool drain() {
    while (true) {
      const int status = avcodec_receive_packet(codecContext_, packet_);
      if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return true;
      if (status < 0) return fail(libavText(status));
      ++packetsReturned_;
      // Each frame lasts until the next one's time; the last one as long as the others, so the
      // track's edit keeps it.
      if (packet_->duration == 0) packet_->duration = kTicksPerFrame;
      av_packet_rescale_ts(packet_, codecContext_->time_base, stream_->time_base);
      packet_->stream_index = stream_->index;
      const int written = av_interleaved_write_frame(format_, packet_);
      av_packet_unref(packet_);
      if (written < 0) return fail(libavText(written));
    }
  }

  std::string path_;
  int width_;
  int height_;
  int timescale_;
  AVFormatContext* format_ = nullptr;
  AVCodecContext* codecContext_ = nullptr;
  AVStream* stream_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  SwsContext* scaler_ = nullptr;
  bool headerWritten_ = false;
  std::int64_t framesTaken_ = 0;
  std::int64_t packetsReturned_ = 0;
  Status status_ = Status::unknown;
  std::optional<std::string> error_;
};

}  // namespace

std::unique_ptr<AssetWriter> makeLibavAssetWriter(const std::filesystem::path& outputURL, std::int64_t width,
                                                  std::int64_t height, std::int32_t timescale) {
  return std::make_unique<LibavAssetWriter>(outputURL, width, height, timescale);
}

}  // namespace quorlin::renderkit
