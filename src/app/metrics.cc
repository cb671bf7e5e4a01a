/*
 * Counts what the service does and hands the totals to Prometheus as text. A private struct owns
 * the registry and the metrics registered in it. Finished requests, database writes and scheduler
 * passes push their figures in as they happen, while connections, unfinished uploads and free disk
 * space are pulled through caller-supplied functions during a scrape. The scrape sets those gauges
 * before it collects the registry, so its text holds both kinds.
 */
#include "app/metrics.h"

#include <string>
#include <utility>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include "http/server.h"

namespace stashly {
namespace {

using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;
using prometheus::Histogram;

// The double keeps the fraction: 250 ms gives 0.25, where a cast to whole seconds would give 0.
double Seconds(std::chrono::steady_clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

// What a successful answer on `method route` means for the shares: "text", "file", "chunked"
// or "local" for one created, "retrieved" for one retrieved, "" for neither.
std::string_view ShareEvent(std::string_view method, std::string_view route) {
  // The literals must equal the registered route patterns, group prefix included ("/share" plus
  // "/text/"). A pattern renamed in the route table but not here stops being counted, without any
  // error.
  if (method == "POST" && route == "/share/text/") return "text";
  if (method == "POST" && route == "/share/file/") return "file";
  if (method == "POST" && route == "/chunk/upload/complete/:uploadId") return "chunked";
  if (method == "POST" && route == "/admin/local/share") return "local";
  // No method check, as the route table has this pattern for both GET and POST.
  if (route == "/share/select/") return "retrieved";
  return {};
}

}  // namespace

// Members are initialized in the order they stand, so the registry must come before the families
// that register in it, and the families before the series made from them. The registry owns the
// families and each family its series, so the references stay valid as long as this struct.
struct Metrics::Impl {
  explicit Impl(Gauges readers) : gauges(std::move(readers)) {}

  const Gauges gauges;
  prometheus::Registry registry;
  Family<Counter>& requests = prometheus::BuildCounter()
                                  .Name("stashly_http_requests_total")
                                  .Help("Answered requests by route, method and status")
                                  .Register(registry);
  Family<Histogram>& latency = prometheus::BuildHistogram()
                                   .Name("stashly_http_request_duration_seconds")
                                   .Help("Time from a request's head to its written answer")
                                   .Register(registry);
  Family<Counter>& received = prometheus::BuildCounter()
                                  .Name("stashly_http_received_bytes_total")
                                  .Help("Request body bytes read")
                                  .Register(registry);
  Family<Counter>& sent = prometheus::BuildCounter()
                              .Name("stashly_http_sent_bytes_total")
                              .Help("Answer body bytes written")
                              .Register(registry);
  Family<Counter>& created = prometheus::BuildCounter()
                                 .Name("stashly_shares_created_total")
                                 .Help("Shares created, by kind (text, file, chunked, local)")
                                 .Register(registry);
  Family<Counter>& retrieved = prometheus::BuildCounter()
                                   .Name("stashly_shares_retrieved_total")
                                   .Help("Successful retrievals by code")
                                   .Register(registry);
  Family<Histogram>& writes =
      prometheus::BuildHistogram()
          .Name("stashly_database_write_duration_seconds")
          .Help("Committed write transactions, waiting for the writer included")
          .Register(registry);
  Family<Counter>& passes = prometheus::BuildCounter()
                                .Name("stashly_scheduler_runs_total")
                                .Help("Passes of the cleanup jobs")
                                .Register(registry);
  Family<Counter>& removals = prometheus::BuildCounter()
                                  .Name("stashly_scheduler_removed_total")
                                  .Help("Shares and upload sessions the cleanup jobs removed")
                                  .Register(registry);
  Family<Gauge>& connections = prometheus::BuildGauge()
                                   .Name("stashly_open_connections")
                                   .Help("Client connections open now")
                                   .Register(registry);
  Family<Gauge>& uploads = prometheus::BuildGauge()
                               .Name("stashly_uploads_in_progress")
                               .Help("Chunked upload sessions not yet completed")
                               .Register(registry);
  Family<Gauge>& disk = prometheus::BuildGauge()
                            .Name("stashly_disk_free_bytes")
                            .Help("Free space on the data folder's file system")
                            .Register(registry);
  // Series with fixed labels are resolved once here, which spares each event the label lookup and
  // exports them as 0 before the first event.
  Counter& created_text = created.Add({{"kind", "text"}});
  Counter& created_file = created.Add({{"kind", "file"}});
  Counter& created_chunked = created.Add({{"kind", "chunked"}});
  Counter& created_local = created.Add({{"kind", "local"}});
  Counter& retrievals = retrieved.Add({});
  Counter& received_bytes = received.Add({});
  Counter& sent_bytes = sent.Add({});
  // Bounds are upper limits in seconds: a write of 3 ms first counts at 0.005, one of 3 s only in
  // the implicit +Inf bucket.
  Histogram& write_latency =
      writes.Add({}, Histogram::BucketBoundaries{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                 0.1, 0.25, 0.5, 1, 2.5});
};

Metrics::Metrics(Gauges gauges) : impl_(std::make_unique<Impl>(std::move(gauges))) {}

Metrics::~Metrics() = default;

void Metrics::Request(std::string_view route, const FinishedRequest& request) {
  Impl& m = *impl_;
  // Requests that no route served share one label, whatever their path or method.
  const std::string route_label = route.empty() ? "unmatched" : std::string(route);
  // The method comes from the client, so it is blanked for unmatched requests: two of them
  // answered 404, one GET and one FOO, share a counter.
  const std::string method_label = route.empty() ? "" : std::string(request.method);
  m.requests
      .Add({{"route", route_label},
            {"method", method_label},
            {"status", std::to_string(request.status)}})
      .Increment();
  // The bounds take effect only when a route's histogram is first made; later calls with the same
  // label get the existing one.
  m.latency
      .Add({{"route", route_label}},
           Histogram::BucketBoundaries{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1,
                                       2.5, 5, 10, 30, 60})
      .Observe(Seconds(request.elapsed));
  m.received_bytes.Increment(static_cast<double>(request.received));
  m.sent_bytes.Increment(static_cast<double>(request.sent));
  // The bytes above count for every answer, shares only for a 200: a 404 from /share/select/ is no
  // retrieval.
  if (request.status != 200) return;
  const std::string_view event = ShareEvent(request.method, route);
  if (event == "text") m.created_text.Increment();
  if (event == "file") m.created_file.Increment();
  if (event == "chunked") m.created_chunked.Increment();
  if (event == "local") m.created_local.Increment();
  if (event == "retrieved") m.retrievals.Increment();
}

void Metrics::DatabaseWrite(std::chrono::steady_clock::duration took) {
  impl_->write_latency.Observe(Seconds(took));
}

void Metrics::SchedulerPass(std::string_view job, int64_t removed) {
  // A pass that removed nothing still creates the job's removal series, at 0.
  const std::string name(job);
  impl_->passes.Add({{"job", name}}).Increment();
  impl_->removals.Add({{"job", name}}).Increment(static_cast<double>(removed));
}

std::string Metrics::Scrape() {
  Impl& m = *impl_;
  // Calling an empty std::function throws, so a reader that was not supplied leaves its gauge
  // without a series.
  if (m.gauges.open_connections) {
    m.connections.Add({}).Set(static_cast<double>(m.gauges.open_connections()));
  }
  if (m.gauges.uploads_in_progress) {
    // On nullopt the gauge is not touched: it repeats the value of an earlier scrape, or has no
    // series if none was ever read.
    if (const std::optional<int64_t> open = m.gauges.uploads_in_progress()) {
      m.uploads.Add({}).Set(static_cast<double>(*open));
    }
  }
  if (m.gauges.free_disk_bytes) {
    if (const std::optional<uint64_t> free = m.gauges.free_disk_bytes()) {
      m.disk.Add({}).Set(static_cast<double>(*free));
    }
  }
  return prometheus::TextSerializer().Serialize(m.registry.Collect());
}

}  // namespace stashly
