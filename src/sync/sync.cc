#include "sync/sync.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "branding/operations.h"
#include "branding/sign_in_steps.h"
#include "findings/json_lines.h"
#include "input/password_environment.h"
#include "input/terminal.h"
#include "lock/fleet_lock.h"
#include "probe/served.h"
#include "probe/served_json.h"
#include "progress/countdown.h"
#include "revocation/revocation.h"
#include "service/request.h"
#include "service/sign_in.h"
#include "sync/interrupt.h"
#include "sync/plan.h"
#include "sync/plan_view.h"
#include "util/background_queue.h"
#include "util/boxed.h"
#include "util/text.h"
#include "x509/first_certificate.h"

namespace ossimar {
namespace {

using TimePoint = std::chrono::system_clock::time_point;

constexpr char kUploadFailed[] = "upload-failed";
constexpr char kNotServed[] = "not-served-after-retries";
// The audit messages of an attempt without an outcome of its own.
const std::string kInterruptedMessage =
    "the run was ended by a signal before the answer came; the service may "
    "have the request";
const std::string kSigningInAgain = "the token ran out; signing in again";

enum class Outcome { kOk, kPending, kFailed };

std::string_view OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kOk:
      return "ok";
    case Outcome::kPending:
      return "pending";
    case Outcome::kFailed:
      break;
  }
  return "failed";
}

struct TenantState {
  const FleetTenant* tenant = nullptr;
  SyncAction action = SyncAction::kNone;
  TenantFiles files;
  std::vector<Finding> findings;
  // What the endpoint showed before anything was sent, and whether that
  // was the file's certificate.
  ProbeResult served;
  std::optional<bool> matches_file;
  Outcome outcome = Outcome::kOk;
  int attempts = 0;
  // While its certificate request waits for its next attempt.
  bool queued = false;
  TimePoint due;
  // Which token the last attempt carried, and whether the one more try
  // after a 401 has been used.
  int token_used = 0;
  bool retried_after_401 = false;
  // Its certificate request has been handed to the transport at least
  // once: the service may have it.
  bool handed_over = false;
  // The service took the request; verification may follow.
  bool accepted = false;
  // The audit log's name of its latest attempt, shared by the record of
  // its leaving and that of its answer.
  std::string request_id;
  // Why verification did not see it served, after the last check.
  std::string not_served;
  // The revoked certificate the endpoint served, which verification must
  // not count as served; empty when none was.
  std::string revoked_sha256;
  // Its finding, said only when the tenant fails before it is replaced.
  Boxed<Finding> served_revoked;
};

// A tenant of the run, in the fleet's order: its state while something
// may still be done for it, then only what the report says of it.
struct TenantEntry {
  std::unique_ptr<TenantState> state;
  // Once concluded: its lines of the report, and what the closing count
  // and the tally take of it.
  std::string report;
  SyncAction action = SyncAction::kNone;
  Outcome outcome = Outcome::kOk;
  int attempts = 0;
};

bool SendsRequest(SyncAction action) {
  return action == SyncAction::kUpload || action == SyncAction::kRequest;
}

// The fleet file's words are quoted when they hold anything but printable
// ASCII: a name must not steer the terminal it is printed on.
std::string Name(const FleetTenant& tenant) {
  return PlainOrQuoted(tenant.cname) + " (" + PlainOrQuoted(tenant.id) + ")";
}

std::string DescribeAnswer(const Result<Response>& answer) {
  if (!answer) return "failed: " + answer.error().message();
  return "answered " + std::to_string(answer->status_code);
}

std::string Attempts(int attempt) {
  return "attempt " + std::to_string(attempt) + " of " +
         std::to_string(kMaxUploadAttempts);
}

std::string Tenants(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " tenant" : " tenants");
}

// The errors of `findings`, for a report line.
std::string Why(const std::vector<Finding>& findings) {
  std::string why;
  for (const Finding& finding : findings) {
    if (finding.severity != Finding::Severity::kError) continue;
    if (!why.empty()) why += "; ";
    why += finding.message;
  }
  return why;
}

class FleetSync {
 public:
  FleetSync(HTTPClient& client, const Fleet& fleet, const SyncOptions& options,
            const Console& console, X509_STORE* roots, Random& random)
      : client_(client),
        fleet_(fleet),
        options_(options),
        console_(console),
        log_(options.json ? console.err : console.out),
        talk_{log_,
              console.err,
              console.terminal,
              console.clock,
              console.environment,
              console.err_is_terminal},
        roots_(roots),
        random_(random) {
    if (options_.rate) window_.emplace(*options_.rate);
  }

  Result<int> Run() {
    if (fleet_.user.empty()) return Fail("username flag is required");
    Result<std::string> server_url = getHostURLBasedOnLogin(
        client_, fleet_.host_url, fleet_.user, OutsideText::kQuoted);
    if (!server_url) return Fail(std::move(server_url.error()));
    server_url_ = std::move(*server_url);
    branded_host_ = BrandedHost(server_url_);

    // A plan made while holding the lock stays true until the lock is
    // let go; one made while another run held it is made again once this
    // run holds it. A run with nothing to change never waits.
    const bool locks = !options_.dry_run && !options_.lock_path.empty();
    std::unique_ptr<FleetLock> lock;
    // Said only when there is something to send.
    std::optional<Error> lock_failure;
    if (locks) {
      Result<std::unique_ptr<FleetLock>> taken =
          FleetLock::TryTake(options_.lock_path);
      if (taken) {
        lock = std::move(*taken);
      } else {
        lock_failure = std::move(taken.error());
      }
    }
    Look();
    if (options_.tally != nullptr) options_.tally->started = true;
    std::vector<TenantState*> work = Work();
    // A dry run has concluded every tenant as it looked.
    if (options_.dry_run) return Report();
    if (lock_failure && !work.empty()) return Fail(std::move(*lock_failure));
    if (locks && !lock && !work.empty()) {
      Result<std::unique_ptr<FleetLock>> taken = FleetLock::Take(
          options_.lock_path, console_.clock, options_.lock_wait,
          [&] {
            log_ << "waiting for another sync of " << options_.lock_path
                 << " to finish (at most "
                 << std::chrono::duration_cast<std::chrono::minutes>(
                        options_.lock_wait)
                        .count()
                 << " min)\n"
                 << std::flush;
          });
      if (!taken) return Fail(std::move(taken.error()));
      lock = std::move(*taken);
      // The other run may have made these very changes: plan afresh.
      Look();
      work = Work();
    }
    if (!work.empty()) {
      // A run that has nothing to change asks for no password.
      Result<SecretString> password = TakeRunPassword();
      if (!password) {
        return NothingSent(work, "no password", std::move(password.error()));
      }
      password_ = std::move(*password);
      Result<SecretString> token =
          getJWTToken(client_, server_url_, fleet_.user, password_, log_,
                      console_.err, console_.clock, OutsideText::kQuoted);
      if (!token) {
        return NothingSent(work, "signing in failed", std::move(token.error()));
      }
      token_ = std::move(*token);

      ReportSentOnInterrupt interrupt(
          static_cast<int>(work.size()), options_.audit_log,
          static_cast<std::size_t>(options_.parallel));
      Send(work, interrupt);
      // Held for one more sign-in only.
      password_.clear();
      token_.clear();
      Verify(work);
    }
    return Report();
  }

 private:
  // The password from the environment, else typed at the terminal. A run
  // without either (a timer, a deploy hook) is told which variables it
  // needs, rather than the system's reason for not reading a terminal.
  Result<SecretString> TakeRunPassword() {
    const bool named = console_.environment != nullptr &&
                       HasPasswordInEnvironment(*console_.environment);
    if (!named && !console_.terminal.IsTerminal()) {
      return Wrap("cannot ask for the password",
                  Error(std::string("standard input is not a terminal; set ") +
                        kPasswordFileVariable + " or " + kPasswordVariable));
    }
    return TakePassword(talk_);
  }

  // No request of `work` can leave: each of those tenants fails as not
  // sent, the report and its count are written as at the end of any run,
  // and the run fails with `why`. `short_why` is what each tenant's line
  // says of it.
  Result<int> NothingSent(const std::vector<TenantState*>& work,
                          const std::string& short_why, Error why) {
    const Error not_sent("nothing was sent: " + short_why);
    for (TenantState* state : work) FailUpload(*state, not_sent);
    Report();
    return Fail(std::move(why));
  }

  // Probes every tenant's endpoint and meanwhile reads and checks the
  // tenants' files; plans each. The fleet is looked at a part at a time,
  // and a tenant for which nothing more is to be done keeps only its
  // report: what is learned of a fleet is never held at once.
  void Look() {
    const TimePoint now = console_.clock.Now();
    looked_at_ = now;
    entries_.clear();
    entries_.resize(fleet_.tenants.size());
    // Whether a Let's Encrypt tenant is served a trusted certificate is
    // always judged; -insecure concerns the service requests alone.
    BrandedEndpointProber prober(client_, branded_host_, /*insecure=*/false,
                                 options_.parallel, options_.probe_limits,
                                 options_.revocation);
    KeptRevocationLists lists;
    const std::size_t at_once = DomainsAtOnce(options_.parallel);
    for (std::size_t begin = 0; begin < entries_.size(); begin += at_once) {
      LookAt(prober, lists, begin, std::min(begin + at_once, entries_.size()),
             now);
    }
  }

  // Looks at the tenants from `begin` to `end`. A tenant's files are read
  // once its endpoint is judged, on a thread of their own (against
  // endpoints that answer at once, handshakes and file checks are both
  // work for the processor), so that a tenant whose endpoint serves its
  // file's certificate already keeps nothing of its files but what is
  // reported.
  void LookAt(BrandedEndpointProber& prober, KeptRevocationLists& lists,
              std::size_t begin, std::size_t end, TimePoint now) {
    const std::size_t count = end - begin;
    std::vector<std::string> cnames;
    for (std::size_t i = begin; i < end; ++i) {
      entries_[i].state = std::make_unique<TenantState>();
      entries_[i].state->tenant = &fleet_.tenants[i];
      cnames.push_back(fleet_.tenants[i].cname);
    }
    const auto state_of = [&](std::size_t j) -> TenantState& {
      return *entries_[begin + j].state;
    };
    // The digest of what each tenant's endpoint served (none when it
    // served nothing), handed to the reader once judged: a copy, as the
    // results belong to the probes until they return. The probes judge
    // trust against a store of their own, and nothing else touches the
    // tenants' files until the reader is done.
    std::vector<std::array<char, 64>> served_digest(count);
    BackgroundQueue reader([&](std::size_t j) {
      TenantState& state = state_of(j);
      state.files = ReadTenantFiles(*state.tenant, roots_, now);
      // The tenant's findings start with its files'; the plan is made once
      // from them (kNone when they hold an error).
      state.findings = std::move(state.files.findings);
      state.files.findings.clear();
      // Revocation looks at the file's chain when its leaf names lists;
      // the plan view shows the file's certificate.
      const bool listed = options_.revocation &&
                          MayNameDistributionPoints(state.files.leaf_der);
      const std::array<char, 64>& served = served_digest[j];
      const bool sends_nothing =
          HasError(state.findings) ||
          (served[0] != '\0' &&
           state.files.leaf_sha256 ==
               std::string_view(served.data(), served.size()));
      if (!listed && sends_nothing) {
        ForgetTexts(state.files, /*keep_leaf=*/options_.plan);
      }
    });
    const ProbeJudged judged = [&](std::size_t j, const ProbeResult& probe) {
      if (state_of(j).tenant->letsencrypt) return;
      served_digest[j].fill('\0');
      if (probe.unreachable.empty() && probe.leaf &&
          probe.leaf->sha256_hex.size() == served_digest[j].size()) {
        std::copy(probe.leaf->sha256_hex.begin(), probe.leaf->sha256_hex.end(),
                  served_digest[j].begin());
      }
      reader.Post(j);
    };
    std::vector<ProbeResult> probes =
        prober.Probe(cnames, now, HTTPClient::Chore(), judged);
    reader.Finish();
    if (options_.revocation) CheckRevoked(probes, lists, begin, now);
    for (std::size_t j = 0; j < count; ++j) {
      TenantState& state = state_of(j);
      state.served = std::move(probes[j]);
      Plan(state, now);
      // A dry run ends here; so does a tenant with nothing to send.
      if (options_.dry_run || !SendsRequest(state.action)) {
        Conclude(entries_[begin + j]);
      }
    }
  }

  void Plan(TenantState& state, TimePoint now) {
    if (!state.tenant->letsencrypt && !state.files.leaf_sha256.empty() &&
        state.served.unreachable.empty()) {
      state.matches_file = ServesLeaf(state.served, state.files.leaf_sha256);
    }
    if (HasError(state.findings)) {
      state.action = SyncAction::kNone;
      state.outcome = Outcome::kFailed;
      // Nothing replaces it now: say so.
      if (state.served_revoked) {
        state.findings.push_back(std::move(*state.served_revoked));
      }
      return;
    }
    state.action = PlanTenant(*state.tenant, state.served, state.files, now);
    if (state.served.revocation &&
        state.served.revocation->state == RevocationVerdict::State::kRevoked) {
      // A revoked certificate is replaced, whatever else holds; the file
      // cannot hold it, or the tenant has failed above.
      state.revoked_sha256 =
          state.served.leaf ? state.served.leaf->sha256_hex : std::string();
      state.action = state.tenant->letsencrypt ? SyncAction::kRequest
                                               : SyncAction::kUpload;
    }
    if (options_.dry_run && SendsRequest(state.action)) {
      state.outcome = Outcome::kPending;
    }
  }

  // Looks the served leaves and the files' first certificates up in their
  // revocation lists, in one round of fetches: a revoked file fails its
  // tenant before anything is sent; what cannot be told is a warning.
  // `probes` are those of the tenants from `begin` on; `lists` holds what
  // earlier parts fetched.
  void CheckRevoked(std::vector<ProbeResult>& probes,
                    KeptRevocationLists& lists, std::size_t begin,
                    TimePoint now) {
    std::vector<const RevocationSubject*> subjects;
    std::vector<Boxed<RevocationSubject>> files(probes.size());
    for (std::size_t i = 0; i < probes.size(); ++i) {
      if (probes[i].revocation_subject) {
        subjects.push_back(&*probes[i].revocation_subject);
      }
      const TenantFiles& tenant_files = entries_[begin + i].state->files;
      if (tenant_files.leaf_der.empty()) continue;
      std::vector<std::string> others = CertificatesDER(tenant_files.certificate);
      const Boxed<RevocationSubject>& served = probes[i].revocation_subject;
      if (served && served->issuer_der) others.push_back(*served->issuer_der);
      files[i] = RevocationSubjectOf(tenant_files.leaf_der, others, roots_);
      if (files[i]) subjects.push_back(&*files[i]);
    }
    if (subjects.empty()) return;
    std::vector<RevocationVerdict> verdicts =
        CheckRevocation(client_, subjects, options_.parallel, now, lists);
    std::size_t next = 0;
    for (std::size_t i = 0; i < probes.size(); ++i) {
      TenantState& state = *entries_[begin + i].state;
      if (probes[i].revocation_subject) {
        probes[i].revocation = verdicts[next++];
        for (Finding& finding : RevocationFindings(
                 *probes[i].revocation, *probes[i].revocation_subject,
                 "the served certificate", "served-revoked",
                 "it stays until the tenant's files hold a reissued one")) {
          // Not the tenant's failure: the run replaces it, unless the
          // tenant fails for another reason (then it is said below).
          if (finding.severity == Finding::Severity::kWarning) {
            state.findings.push_back(std::move(finding));
          } else {
            state.served_revoked = std::move(finding);
          }
        }
      }
      const bool served_is_file =
          probes[i].leaf &&
          IsCertificate(*probes[i].leaf, state.files.leaf_sha256);
      // The same certificate has one answer, whichever issuer came with
      // it: a file that holds the revoked served certificate is revoked.
      RevocationVerdict verdict;
      if (files[i]) verdict = verdicts[next++];
      if (served_is_file && probes[i].revocation) verdict = *probes[i].revocation;
      if (!files[i] && !(served_is_file && probes[i].revocation)) continue;
      const RevocationSubject& subject =
          files[i] ? *files[i] : *probes[i].revocation_subject;
      if (served_is_file && verdict.state != RevocationVerdict::State::kRevoked) {
        continue;
      }
      for (Finding& finding : RevocationFindings(
               verdict, subject,
               "the certificate in " + PlainOrQuotedPath(state.tenant->cert),
               "file-revoked",
               "reissue it; uploading it would serve a revoked certificate")) {
        state.findings.push_back(std::move(finding));
      }
    }
  }

  // The tenants with a certificate request to send.
  std::vector<TenantState*> Work() {
    std::vector<TenantState*> work;
    for (TenantEntry& entry : entries_) {
      if (entry.state && SendsRequest(entry.state->action)) {
        work.push_back(entry.state.get());
      }
    }
    return work;
  }

  // Sends the certificate requests of `work`, at most `parallel` at once,
  // each again after a transient failure until it has had its attempts.
  void Send(const std::vector<TenantState*>& work,
            ReportSentOnInterrupt& interrupt) {
    for (TenantState* state : work) {
      state->queued = true;
      state->due = console_.clock.Now();
    }
    int handed_over = 0;
    for (;;) {
      if (audit_error_) {
        // Nothing more is sent that could not be recorded.
        for (TenantState* state : work) {
          if (state->queued) FailUpload(*state, *audit_error_);
        }
        return;
      }
      const TimePoint now = console_.clock.Now();
      if (paused_until_ && *paused_until_ <= now) paused_until_.reset();
      std::vector<TenantState*> batch;
      std::optional<TimePoint> next;
      for (TenantState* state : work) {
        if (!state->queued) continue;
        if (state->due <= now) {
          batch.push_back(state);
        } else if (!next || state->due < *next) {
          next = state->due;
        }
      }
      if (batch.empty()) {
        if (!next) return;
        if (paused_until_ && *next >= *paused_until_) {
          WaitBeforeSending(*next - now,
                            "the service answered 429 (too many requests)");
        } else {
          console_.clock.SleepFor(
              std::chrono::ceil<std::chrono::seconds>(*next - now));
        }
        continue;
      }
      // No more leave at once than the transport runs at once, so that a
      // 429 holds every request that has not left yet.
      std::size_t room = static_cast<std::size_t>(options_.parallel);
      if (window_) {
        const int free = window_->Free(now);
        if (free <= 0) {
          WaitBeforeSending(*window_->NextFree(now) - now, RateReason());
          continue;
        }
        room = std::min(room, static_cast<std::size_t>(free));
      }
      if (batch.size() > room) batch.resize(room);

      std::vector<Request> requests;
      std::vector<TenantState*> sending;
      for (TenantState* state : batch) {
        const FleetTenant& tenant = *state->tenant;
        Result<Request> request = certificateRequest(
            setCertParams{.user = fleet_.user,
                          .host_url = server_url_,
                          .cname = tenant.cname,
                          .tenant_id = tenant.id,
                          .cert_file = tenant.cert,
                          .key_file = tenant.key,
                          .use_letsencrypt = tenant.letsencrypt},
            token_, state->files.certificate, state->files.key);
        if (!request) {
          FailUpload(*state, Error::Wrap(kSetCertificateFailed,
                                         std::move(request.error())));
          continue;
        }
        state->token_used = token_generation_;
        requests.push_back(std::move(*request));
        sending.push_back(state);
      }
      // Each request's record of leaving is on disk before the request
      // leaves, and what a signal would write for it is kept: whatever ends
      // the run, the log holds every request the service may have.
      for (std::size_t i = 0; i < sending.size(); ++i) {
        TenantState& state = *sending[i];
        state.request_id = NextRequestId();
        const int attempt = state.attempts + 1;
        if (!Audit(state, "sent", std::nullopt, nullptr, attempt)) {
          // Not sent, nor what follows it, as it could not be recorded.
          for (std::size_t j = i; j < sending.size(); ++j) {
            FailUpload(*sending[j], *audit_error_);
          }
          sending.resize(i);
          requests.resize(i);
          break;
        }
        interrupt.Keep(i, Record(state, "interrupted", std::nullopt,
                                 &kInterruptedMessage, attempt));
      }
      if (requests.empty()) continue;
      // Tenants are counted as their first attempt leaves, not as answers
      // come in: an interrupt must not report as unsent what the service
      // may have installed already, nor count a retried tenant twice.
      const auto started = [&](std::size_t i) {
        if (window_) window_->Spend(console_.clock.Now());
        if (sending[i]->handed_over) return;
        sending[i]->handed_over = true;
        interrupt.SetSent(++handed_over);
      };
      // Each answer is judged, and recorded, as it comes in: none waits for
      // a slower one.
      bool sign_in_again = false;
      client_.DoEach(
          requests, options_.parallel,
          [&](std::size_t i, Result<Response> answer) {
            sign_in_again |= Judge(*sending[i], answer, console_.clock.Now());
            interrupt.Forget(i);
          },
          {}, started);
      requests.clear();
      if (sign_in_again) SignInAgain(work);
      if (paused_until_) {
        // The service limits the whole account: nobody sends before then.
        for (TenantState* state : work) {
          if (state->queued && state->due < *paused_until_) {
            state->due = *paused_until_;
          }
        }
      }
    }
  }

  // Waits `wait` before the next request leaves, saying why on a terminal.
  void WaitBeforeSending(TimePoint::duration wait, const std::string& why) {
    const auto millis = std::chrono::ceil<std::chrono::milliseconds>(wait);
    if (millis.count() <= 0) return;
    if (console_.err_is_terminal && millis >= std::chrono::seconds(1)) {
      WaitWithReason(console_.clock,
                     std::chrono::ceil<std::chrono::seconds>(millis), why,
                     &console_.err);
    } else {
      console_.clock.SleepForMillis(millis);
    }
  }

  std::string RateReason() const {
    const SendRate& rate = *options_.rate;
    const char* per = rate.unit == std::chrono::seconds(1)   ? "second"
                      : rate.unit == std::chrono::minutes(1) ? "minute"
                                                             : "hour";
    const char* unit = rate.unit == std::chrono::seconds(1)   ? "s"
                       : rate.unit == std::chrono::minutes(1) ? "m"
                                                              : "h";
    return "at most " + std::to_string(rate.count) +
           " certificate requests a " + per + " (-rate " +
           std::to_string(rate.count) + "/" + unit + ")";
  }

  // Takes in the answer to a tenant's attempt. Returns whether the tenant
  // waits for a new token.
  bool Judge(TenantState& state, const Result<Response>& answer,
             TimePoint now) {
    ++state.attempts;
    if (answer && (answer->status_code == 200 || answer->status_code == 204)) {
      state.queued = false;
      state.accepted = true;
      Audit(state, "accepted", answer->status_code, nullptr, state.attempts);
      return false;
    }
    const bool attempts_left = state.attempts < kMaxUploadAttempts;
    // A token can run out during a long run: one new one, one more try.
    if (answer && answer->status_code == 401 && attempts_left &&
        !state.retried_after_401 &&
        (state.token_used < token_generation_ || !signed_in_again_)) {
      state.retried_after_401 = true;
      state.due = now;
      log_ << Name(*state.tenant) << ": " << Attempts(state.attempts)
           << " answered 401; signing in again\n"
           << std::flush;
      // Whether another attempt follows is up to the sign-in still to
      // come: its answer writes this answer's one record.
      if (state.token_used == token_generation_) return true;
      Audit(state, "retry", 401, &kSigningInAgain, state.attempts);
      return false;
    }
    if (IsTransient(answer) && attempts_left) {
      const std::chrono::seconds wait =
          RetryWait(state.attempts, answer ? answer->retry_after : "", now,
                    random_);
      state.due = now + wait;
      if (answer && answer->status_code == 429) {
        paused_until_ = std::max(paused_until_.value_or(state.due), state.due);
      }
      log_ << Name(*state.tenant) << ": " << Attempts(state.attempts) << " "
           << DescribeAnswer(answer) << "; next attempt in " << wait.count()
           << " s\n"
           << std::flush;
      if (answer) {
        Audit(state, "retry", answer->status_code, nullptr, state.attempts);
      } else {
        Audit(state, "retry", std::nullopt, &answer.error().message(),
              state.attempts);
      }
      return false;
    }
    if (IsTransient(answer)) {
      log_ << Name(*state.tenant) << ": " << Attempts(state.attempts) << " "
           << DescribeAnswer(answer) << "; no attempts left\n"
           << std::flush;
    }
    RequestOutcome outcome = ClassifyAnswer(answer, log_, OutsideText::kQuoted);
    log_.flush();
    if (answer) {
      Audit(state, "refused", answer->status_code,
            &outcome.result.error().message(), state.attempts);
    } else {
      Audit(state, "failed", std::nullopt, &answer.error().message(),
            state.attempts);
    }
    FailUpload(state,
               Error::Wrap(kSetCertificateFailed, outcome.result.error()));
    return false;
  }

  // The audit record of `state`'s certificate request at attempt
  // `attempts`: the keys of the record of its outcome, then the name that
  // pairs the record of an attempt's leaving with that of its answer.
  std::string Record(const TenantState& state, std::string_view result,
                     std::optional<int> status, const std::string* message,
                     int attempts) const {
    const FleetTenant& tenant = *state.tenant;
    JsonLine line;
    line.BeginObject()
        .Key("time").String(RFC3339(console_.clock.Now()))
        .Key("user").String(fleet_.user)
        .Key("tenant_id").String(tenant.id)
        .Key("cname").String(tenant.cname)
        .Key("action").String(ActionName(state.action));
    const std::optional<CertificateFacts> file = FileCertificate(state);
    line.Key("sha256");
    file ? line.String(file->sha256_hex) : line.Null();
    line.Key("serial");
    file ? line.String(file->serial_hex) : line.Null();
    line.Key("not_after");
    file ? line.String(RFC3339(file->not_after)) : line.Null();
    line.Key("served_sha256");
    state.served.leaf ? line.String(state.served.leaf->sha256_hex)
                      : line.Null();
    line.Key("result").String(result);
    line.Key("status");
    status ? line.Int(*status) : line.Null();
    line.Key("message");
    message != nullptr ? line.String(*message) : line.Null();
    line.Key("attempts").Int(attempts);
    line.Key("request_id").String(state.request_id);
    line.EndObject();
    return line.text();
  }

  // Appends a record of `state`'s certificate request (as Record). A
  // record that cannot be written stops further sending; returns whether
  // it was written.
  bool Audit(const TenantState& state, std::string_view result,
             std::optional<int> status, const std::string* message,
             int attempts) {
    if (options_.audit_log == nullptr) return true;
    Status written = options_.audit_log->Append(
        Record(state, result, status, message, attempts));
    if (written) return true;
    if (!audit_error_) audit_error_ = std::move(written.error());
    return false;
  }

  // A name for the next attempt to leave, unique to it among the runs
  // that share a log: this run's random part and a count.
  std::string NextRequestId() {
    if (run_id_.empty()) {
      unsigned char bytes[8] = {};
      if (RAND_bytes(bytes, sizeof bytes) != 1) {
        // Without randomness, the moment the run started tells runs apart.
        const auto ticks = console_.clock.Now().time_since_epoch().count();
        for (std::size_t i = 0; i < sizeof bytes; ++i) {
          bytes[i] = static_cast<unsigned char>(
              static_cast<unsigned long long>(ticks) >> (8 * i));
        }
      }
      static constexpr char kHex[] = "0123456789abcdef";
      for (const unsigned char byte : bytes) {
        run_id_ += kHex[byte >> 4];
        run_id_ += kHex[byte & 0x0f];
      }
    }
    return run_id_ + "-" + std::to_string(++requests_recorded_);
  }

  void SignInAgain(const std::vector<TenantState*>& work) {
    Result<SecretString> token =
        getJWTToken(client_, server_url_, fleet_.user, password_, log_,
                    console_.err, console_.clock, OutsideText::kQuoted);
    signed_in_again_ = true;
    // The tenants whose 401 waits for this sign-in: with a new token each
    // goes again, else each is refused. Either is the one record of that
    // answer.
    for (TenantState* state : work) {
      if (!state->queued || state->token_used != token_generation_ ||
          !state->retried_after_401) {
        continue;
      }
      if (token) {
        Audit(*state, "retry", 401, &kSigningInAgain, state->attempts);
      } else {
        Audit(*state, "refused", 401, &token.error().message(),
              state->attempts);
        FailUpload(*state, token.error());
      }
    }
    if (token) {
      token_ = std::move(*token);
      ++token_generation_;
    }
  }

  void FailUpload(TenantState& state, const Error& error) {
    state.queued = false;
    state.outcome = Outcome::kFailed;
    state.findings.push_back(
        {Finding::Severity::kError, kUploadFailed, error.message()});
  }

  // Checks the endpoints of the accepted tenants together, round after
  // round, as set checks one: after the delay, up to retries + 1 times.
  void Verify(const std::vector<TenantState*>& work) {
    std::vector<TenantState*> pending;
    for (TenantState* state : work) {
      if (state->accepted) pending.push_back(state);
    }
    if (!options_.verify_success || pending.empty()) return;

    const int rounds = options_.retries + 1;
    log_ << "waiting for " << Tenants(pending.size())
         << " to serve the change\n"
         << std::flush;
    std::ostream* countdown = console_.err_is_terminal ? &console_.err : nullptr;
    for (int round = 1; round <= rounds && !pending.empty(); ++round) {
      WaitWithRoundCountdown(console_.clock,
                             std::chrono::seconds(options_.delay_seconds),
                             round, rounds, static_cast<int>(pending.size()),
                             countdown);
      std::vector<std::string> cnames;
      for (const TenantState* state : pending) {
        cnames.push_back(state->tenant->cname);
      }
      const TimePoint now = console_.clock.Now();
      const std::vector<ProbeResult> probes =
          ProbeBrandedEndpoints(client_, branded_host_, cnames,
                                /*insecure=*/false, options_.parallel, now,
                                options_.probe_limits);
      std::vector<TenantState*> still;
      for (std::size_t i = 0; i < pending.size(); ++i) {
        TenantState& state = *pending[i];
        const ProbeResult& probe = probes[i];
        const bool served =
            probe.status == 200 &&
            (state.tenant->letsencrypt
                 ? ServesTrustedCertificate(probe, now)
                 : ServesLeaf(probe, state.files.leaf_sha256)) &&
            !(probe.leaf && !state.revoked_sha256.empty() &&
              IsCertificate(*probe.leaf, state.revoked_sha256));
        if (!served) {
          state.not_served =
              DescribeProbe(probe, *state.tenant, state.files.leaf_sha256, now);
          still.push_back(&state);
        }
      }
      log_ << "check " << round << " of " << rounds << ": "
           << pending.size() - still.size() << " served, " << still.size()
           << " pending\n"
           << std::flush;
      pending = std::move(still);
    }
    for (TenantState* state : pending) {
      state->outcome = Outcome::kFailed;
      state->findings.push_back(
          {Finding::Severity::kError, kNotServed,
           "not served after " + std::to_string(rounds) + " checks: " +
               state->not_served});
    }
  }

  // What was done for `state`, for its report line.
  std::string Describe(const TenantState& state) const {
    const bool upload = state.action == SyncAction::kUpload;
    const std::string what =
        upload ? "certificate uploaded" : "Let's Encrypt certificate requested";
    switch (state.action) {
      case SyncAction::kUnchanged:
        return "unchanged";
      case SyncAction::kNone:
        return "not sent: " + Why(state.findings);
      case SyncAction::kUpload:
      case SyncAction::kRequest:
        break;
    }
    if (state.outcome == Outcome::kPending) {
      return upload ? "upload pending" : "Let's Encrypt request pending";
    }
    if (!state.accepted) {
      const std::string after =
          state.attempts > 1
              ? " after " + std::to_string(state.attempts) + " attempts"
              : "";
      return (upload ? "upload failed" : "request failed") + after + ": " +
             Why(state.findings);
    }
    if (state.outcome == Outcome::kFailed) return what + ", " + Why(state.findings);
    return what + (options_.verify_success ? ", served" : ", not verified");
  }

  // The file's first certificate, when the tenant has one that reads.
  std::optional<CertificateFacts> FileCertificate(
      const TenantState& state) const {
    if (state.files.leaf_der.empty()) return std::nullopt;
    Result<CertificateFacts> facts = DescribeCertificate(state.files.leaf_der);
    if (!facts) return std::nullopt;
    return std::move(*facts);
  }

  // What the endpoint serves and what it will serve once the change is
  // made, one line each, under a tenant with a change to make.
  std::string PlanLines(const TenantState& state) const {
    if (!SendsRequest(state.action)) return "";
    std::string next = "a certificate that Let's Encrypt issues";
    if (state.action == SyncAction::kUpload) {
      const std::optional<CertificateFacts> file = FileCertificate(state);
      next = file ? CertificateLine(*file) : "the file's certificate";
    }
    return "  now:  " + ServedLine(state.served, looked_at_) + "\n" +
           "  next: " + next + "\n";
  }

  // The report's lines for `state`, once nothing more is done for it.
  std::string ReportLines(const TenantState& state) const {
    const FleetTenant& tenant = *state.tenant;
    if (!options_.json) {
      std::string lines = Name(tenant) + ": " + Describe(state) + "\n";
      if (options_.plan) lines += PlanLines(state);
      return lines;
    }
    JsonLine line;
    line.BeginObject()
        .Key("tenant_id").String(tenant.id)
        .Key("cname").String(tenant.cname)
        .Key("action").String(ActionName(state.action))
        .Key("result").String(OutcomeName(state.outcome))
        .Key("attempts").Int(state.attempts)
        .Key("findings").Findings(state.findings);
    if (options_.plan) {
      line.Key("served");
      WriteServed(line, &state.served, state.matches_file, looked_at_);
      line.Key("file");
      const std::optional<CertificateFacts> file = FileCertificate(state);
      if (file) {
        line.BeginObject();
        WriteCertificateKeys(line, &*file, looked_at_);
        line.EndObject();
      } else {
        line.Null();
      }
    }
    line.EndObject();
    return line.text() + "\n";
  }

  // Keeps of `entry` only what the report says of it: its state, its
  // files and the key among them, are let go.
  void Conclude(TenantEntry& entry) const {
    const TenantState& state = *entry.state;
    entry.report = ReportLines(state);
    entry.action = state.action;
    entry.outcome = state.outcome;
    entry.attempts = state.attempts;
    entry.state.reset();
  }

  int Report() {
    std::size_t unchanged = 0, changed = 0, failed = 0;
    for (TenantEntry& entry : entries_) {
      if (entry.state) Conclude(entry);
      if (entry.outcome == Outcome::kFailed) {
        ++failed;
      } else if (entry.action == SyncAction::kUnchanged) {
        ++unchanged;
      } else {
        ++changed;
      }
      if (SyncTally* tally = options_.tally) {
        ++tally->tenants[{std::string(ActionName(entry.action)),
                          std::string(OutcomeName(entry.outcome))}];
        if (SendsRequest(entry.action)) {
          tally->certificate_requests += entry.attempts;
        }
      }
      console_.out << entry.report;
      std::string().swap(entry.report);
    }
    log_ << Tenants(entries_.size()) << ": " << unchanged << " unchanged, "
         << changed << (options_.dry_run ? " to change, " : " changed, ")
         << failed << " failed\n";
    // A record the audit log lacks is a failure of the run, even when the
    // service took every request.
    if (audit_error_) log_ << audit_error_->message() << '\n';
    console_.out.flush();
    log_.flush();
    if (failed > 0 || audit_error_) return 1;
    if (options_.dry_run && changed > 0) return kExitChangesPending;
    return 0;
  }

  HTTPClient& client_;
  const Fleet& fleet_;
  const SyncOptions& options_;
  const Console& console_;
  std::ostream& log_;
  // The console as sign-in sees it: what it prints goes where the log goes.
  Console talk_;
  X509_STORE* roots_;
  Random& random_;

  std::string server_url_;
  std::string branded_host_;
  std::vector<TenantEntry> entries_;
  // The -rate bucket, when the run has one.
  std::optional<SendWindow> window_;
  // Until when the service asked the whole account to wait (a 429).
  std::optional<TimePoint> paused_until_;
  // Why the audit log could not take a record, once it could not.
  std::optional<Error> audit_error_;
  // The audit log's names of attempts: this run's part, and how many
  // attempts were named.
  std::string run_id_;
  int requests_recorded_ = 0;
  // When the endpoints were looked at: the time the plan is judged at.
  TimePoint looked_at_;
  SecretString password_;
  SecretString token_;
  // Counts the new tokens after the first; at most one is asked for.
  int token_generation_ = 0;
  bool signed_in_again_ = false;
};

}  // namespace

Result<int> syncFleet(HTTPClient& client, const Fleet& fleet,
                      const SyncOptions& options, const Console& console,
                      X509_STORE* roots, Random& random) {
  return FleetSync(client, fleet, options, console, roots, random).Run();
}

}  // namespace ossimar
