#include "hotlaunch/platform/http.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "hotlaunch/platform/engine.h"
#include "hotlaunch/platform/log.h"

namespace hotlaunch::platform {

std::string_view HttpResultName(HttpResult result) {
  switch (result) {
    case HttpResult::InProgress:
      return "InProgress";
    case HttpResult::Success:
      return "Success";
    case HttpResult::ConnectionError:
      return "ConnectionError";
    case HttpResult::ProtocolError:
      return "ProtocolError";
    case HttpResult::DataProcessingError:
      return "DataProcessingError";
  }
  return "?";
}

std::string EscapeUrlForTransport(std::string_view url) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(url.size());
  bool inQuery = false;
  for (char c : url) {
    auto b = static_cast<unsigned char>(c);
    bool unsafe =
        b <= 0x20 || b >= 0x7F || std::strchr("\"<>\\^`{|}", c) != nullptr || (inQuery && c == '#');
    if (c == '?') inQuery = true;
    if (!unsafe) {
      out += c;
      continue;
    }
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

std::string EscapeUrlPath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    auto b = static_cast<unsigned char>(c);
    if (std::isalnum(b) != 0 && b < 0x80) {
      out += c;
    } else if (std::strchr("-._~/", c) != nullptr && c != '\0') {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
  return out;
}

std::string FileUrl(std::string_view path) {
  return "file://" + EscapeUrlPath(path);
}

bool IsFetchableAddress(std::string_view url, bool allowFile) {
  auto startsWith = [url](std::string_view scheme) {
    if (url.size() < scheme.size()) return false;
    for (size_t i = 0; i < scheme.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    return true;
  };
  return startsWith("http://") || startsWith("https://") || (allowFile && startsWith("file://"));
}

std::unique_ptr<uint8_t[]> HttpClient::TakeChunkBuffer() {
  if (spareChunks_.empty()) return std::unique_ptr<uint8_t[]>(new uint8_t[HttpRequest::kChunkSize]);
  auto buffer = std::move(spareChunks_.back());
  spareChunks_.pop_back();
  return buffer;
}

void HttpClient::ReturnChunkBuffer(std::unique_ptr<uint8_t[]> buffer) {
  if (buffer && spareChunks_.size() < 4) spareChunks_.push_back(std::move(buffer));
}

HttpRequest::HttpRequest(std::string url, Origin origin)
    : url_(EscapeUrlForTransport(url)), origin_(origin) {}

HttpRequest::~HttpRequest() {
  if (started_ && result_ == HttpResult::InProgress && client_) client_->Cancel(*this);
  ReleaseChunk();
}

void HttpRequest::ReleaseChunk() {
  if (chunk_ && client_) client_->ReturnChunkBuffer(std::move(chunk_));
  chunk_.reset();
}

bool HttpRequest::Begin(std::coroutine_handle<> handle, detail::TaskPromiseBase* promise) {
  Engine& engine = Engine::Current();
  client_ = &engine.GetHttp();
  started_ = true;
  if (!IsFetchableAddress(url_, allowsFile())) {
    // Never handed to the transport, which would take a bare name for a host to look up.
    std::string shown = url_.substr(0, url_.find('?'));
    std::string why = "request not sent: \"" + shown + "\" is not an absolute " +
                      (allowsFile() ? "http, https or file" : "http or https") + " address";
    LogWarning(why);
    notSent_ = true;
    Finish(HttpResult::ConnectionError, std::move(why));
    return false;
  }
  client_->Start(*this);
  if (result_ != HttpResult::InProgress) return false;  // failed at once: do not wait
  Scheduler& scheduler = engine.GetScheduler();
  waitId_ = scheduler.Parked(handle);
  waiter_ = promise;
  promise->SetWait(&scheduler, waitId_);
  return true;
}

void HttpRequest::EndWait() {
  if (waiter_) waiter_->ClearWait();
  waiter_ = nullptr;
  waitId_ = 0;
}

void HttpRequest::DeliverStatus(long code, std::string statusLine) {
  responseCode_ = code;
  statusLine_ = std::move(statusLine);
  gotResponse_ = true;
}

void HttpRequest::DeliverContentLength(uint64_t length) {
  if (lengthDelivered_) return;
  if (!Streaming()) {
    // Room for the announced body in one piece, so that it is never copied to grow; a body
    // announced past the cap is refused before its first byte.
    lengthDelivered_ = true;
    if (length > maxBodyBytes_)
      tooLarge_ = true;
    else if (bodyBytes_ == 0 && !handler_)
      body_.reserve(static_cast<size_t>(length));
    return;
  }
  lengthDelivered_ = true;
  try {
    handler_->ReceiveContentLength(length);
  } catch (const std::exception& e) {
    LogError(std::string("download handler: ") + e.what());
  }
}

bool HttpRequest::FlushChunk() {
  if (chunkUsed_ == 0) return true;
  size_t used = std::exchange(chunkUsed_, 0);
  try {
    return handler_->ReceiveData(chunk_.get(), used);
  } catch (const std::exception& e) {
    // A handler's error must not unwind through the transport.
    LogError(std::string("download handler: ") + e.what());
    return false;
  }
}

bool HttpRequest::DeliverBody(const char* data, size_t length) {
  if (!Streaming()) {
    // A streaming request keeps only the start of an error page: nothing reads more.
    size_t cap = handler_ ? std::min(maxBodyBytes_, kMaxErrorPageBytes) : maxBodyBytes_;
    if (tooLarge_ || length > cap - std::min(cap, bodyBytes_)) {
      tooLarge_ = true;
      return false;
    }
    AppendToBody(data, length);
    return true;
  }
  // Large pieces from the transport's own reused receive buffer (at most kChunkSize bytes)
  // go to the handler as they are, without a copy and without a buffer of ours; only
  // small ones are gathered, so the handler is not called for every few bytes.
  if (chunkUsed_ == 0 && length >= kDirectPieceBytes && length <= kChunkSize) {
    try {
      return handler_->ReceiveData(reinterpret_cast<const uint8_t*>(data), length);
    } catch (const std::exception& e) {
      LogError(std::string("download handler: ") + e.what());
      return false;
    }
  }
  if (!chunk_) chunk_ = client_->TakeChunkBuffer();
  while (length > 0) {
    size_t n = std::min(length, kChunkSize - chunkUsed_);
    std::memcpy(chunk_.get() + chunkUsed_, data, n);
    chunkUsed_ += n;
    data += n;
    length -= n;
    if (chunkUsed_ == kChunkSize && !FlushChunk()) return false;
  }
  return true;
}

void HttpRequest::AppendToBody(const char* data, size_t length) {
  bodyBytes_ += length;
  if (bodyPieces_.empty() &&
      (body_.size() + length <= body_.capacity() || body_.size() + length <= kBodyPieceBytes)) {
    body_.append(data, length);
    return;
  }
  // A large body of unknown length goes into pieces joined once at the end: a string that
  // doubles holds its old buffer and the copy at once, about twice the cap at its peak.
  while (length > 0) {
    if (bodyPieces_.empty() || bodyPieces_.back().size() == kBodyPieceBytes) {
      bodyPieces_.emplace_back();
      bodyPieces_.back().reserve(kBodyPieceBytes);
    }
    std::string& piece = bodyPieces_.back();
    const size_t n = std::min(length, kBodyPieceBytes - piece.size());
    piece.append(data, n);
    data += n;
    length -= n;
  }
}

void HttpRequest::JoinBodyPieces() {
  if (bodyPieces_.empty()) return;
  // A new string takes exactly what it is given room for; each piece goes once copied.
  std::string whole;
  whole.reserve(bodyBytes_);
  whole.append(body_);
  std::string().swap(body_);
  for (std::string& piece : bodyPieces_) {
    whole.append(piece);
    std::string().swap(piece);
  }
  bodyPieces_.clear();
  body_ = std::move(whole);
}

void HttpRequest::Finish(HttpResult result, std::string error) {
  JoinBodyPieces();
  if (result == HttpResult::Success && Streaming()) {
    bool delivered = FlushChunk();
    if (delivered) {
      try {
        handler_->CompleteContent();
      } catch (const std::exception& e) {
        LogError(std::string("download handler: ") + e.what());
        delivered = false;
      }
    }
    if (!delivered) {
      result = HttpResult::DataProcessingError;
      error = "the download handler refused the data";
    }
  }
  if (tooLarge_) {
    size_t cap = handler_ ? std::min(maxBodyBytes_, kMaxErrorPageBytes) : maxBodyBytes_;
    result = responseCode_ >= 400 ? HttpResult::ProtocolError : HttpResult::DataProcessingError;
    error = "the body is larger than " + std::to_string(cap) + " bytes";
  }
  if (result == HttpResult::ProtocolError && error.empty()) error = statusLine_;
  result_ = result;
  error_ = std::move(error);
  ReleaseChunk();
  if (waitId_) {
    Scheduler::WaitId id = std::exchange(waitId_, 0);
    Engine::Current().GetScheduler().Wake(id);  // the task may free this request
  }
}

}  // namespace hotlaunch::platform
