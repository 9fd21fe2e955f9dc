#include "hotlaunch/platform/http.h"

#include <algorithm>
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

std::unique_ptr<uint8_t[]> HttpClient::TakeChunkBuffer() {
  if (spareChunks_.empty()) return std::unique_ptr<uint8_t[]>(new uint8_t[HttpRequest::kChunkSize]);
  auto buffer = std::move(spareChunks_.back());
  spareChunks_.pop_back();
  return buffer;
}

void HttpClient::ReturnChunkBuffer(std::unique_ptr<uint8_t[]> buffer) {
  if (buffer && spareChunks_.size() < 4) spareChunks_.push_back(std::move(buffer));
}

HttpRequest::HttpRequest(std::string url) : url_(EscapeUrlForTransport(url)) {}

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
  if (lengthDelivered_ || !Streaming()) return;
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
    body_.append(data, length);
    return true;
  }
  // Pieces that arrive whole from the transport's own reused receive buffer (at most
  // kChunkSize bytes) go to the handler as they are, without a copy.
  if (chunkUsed_ == 0 && length == kChunkSize) {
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

void HttpRequest::Finish(HttpResult result, std::string error) {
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
