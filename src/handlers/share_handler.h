#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/reply.h"
#include "http/request.h"

namespace stashly {

class AppSettings;
class DiskReserve;
class FileService;
class RequestLimiter;
class RequestGuards;
class StorageService;
struct FileCodes;

// Serves /share: sharing a text or a file, retrieving a share by its code (as JSON or directly)
// and downloading a file through a download link. Built once by the app, which owns everything
// it refers to; everything it holds locks itself or is read-only, so it is thread-safe.
//
// Each limiter's slot is taken before the request's body is read and counted or given back when
// the answer is known, so parallel requests from one address cannot all pass one check. Uploads
// are refused before their bodies are read when they declare more than a share may hold, cut off
// when they send more, and refused while the disk is short of its reserve.
class ShareHandler {
 public:
  // The limiters this endpoint group counts with.
  struct Limiters {
    RequestLimiter& errors;   // failed retrievals and downloads
    RequestLimiter& uploads;  // successful shares
  };

  ShareHandler(const RequestGuards& guards, const AppSettings& settings, FileService& files,
               const StorageService& storage, const DiskReserve& disk, Limiters limiters);

  boost::asio::awaitable<Reply> ShareText(Request& request);     // POST /share/text/
  boost::asio::awaitable<Reply> ShareFile(Request& request);     // POST /share/file/
  boost::asio::awaitable<Reply> SelectFile(Request& request);    // POST /share/select/
  boost::asio::awaitable<Reply> GetCodeFile(Request& request);   // GET /share/select/
  boost::asio::awaitable<Reply> DownloadFile(Request& request);  // GET /share/download

 private:
  // A text share answers with its text, a file share with the file (404 "文件不存在" when the
  // file is gone).
  Reply textOrFile(const FileCodes& record) const;

  const RequestGuards& guards_;
  const AppSettings& settings_;
  FileService& files_;
  const StorageService& storage_;
  const DiskReserve& disk_;
  Limiters limiters_;
};

}  // namespace stashly
