#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/reply.h"
#include "http/request.h"

namespace stashly {

class ChunkService;
class DiskReserve;
class RequestLimiter;
class RequestGuards;

// Serves /chunk: opening or resuming an upload session, receiving one chunk, the status,
// cancelling, and completing an upload into a share. Built once by the app, which owns
// everything it refers to; the service and the limiter lock themselves, so it is thread-safe.
//
// A chunk is refused before its body is read when its session or index is unknown or it declares
// more than the session's chunk size, and cut off when it sends more. Openings, chunks and
// completions are refused while the disk is short of its reserve.
class ChunkHandler {
 public:
  // `completions` counts the successful completions of each client address.
  ChunkHandler(const RequestGuards& guards, ChunkService& chunks, const DiskReserve& disk,
               RequestLimiter& completions);

  boost::asio::awaitable<Reply> InitChunkUpload(Request& request);  // POST /upload/init/
  boost::asio::awaitable<Reply> UploadChunk(
      Request& request);  // POST /upload/chunk/:uploadId/:chunkIndex
  boost::asio::awaitable<Reply> CancelUpload(Request& request);     // DELETE /upload/:uploadId
  boost::asio::awaitable<Reply> GetUploadStatus(Request& request);  // GET /upload/status/:uploadId
  boost::asio::awaitable<Reply> CompleteUpload(
      Request& request);  // POST /upload/complete/:uploadId

 private:
  const RequestGuards& guards_;
  ChunkService& chunkSvc_;
  const DiskReserve& disk_;
  RequestLimiter& limiter_;
};

}  // namespace stashly
