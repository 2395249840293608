#include "fleet/fleet_file.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <unordered_map>
#include <utility>

#include "fleet/toml.h"
#include "input/files.h"
#include "names/domain_name.h"
#include "names/hostname.h"
#include "names/uuid.h"
#include "util/host_url.h"
#include "util/text.h"

namespace ossimar {

namespace {

constexpr std::string_view kUser = "user";
constexpr std::string_view kHostURL = "hostURL";
constexpr std::string_view kTenant = "tenant";
constexpr std::string_view kId = "id";
constexpr std::string_view kCname = "cname";
constexpr std::string_view kCert = "cert";
constexpr std::string_view kKey = "key";
constexpr std::string_view kLetsencrypt = "letsencrypt";
constexpr std::string_view kWarnBefore = "warn_before";
constexpr std::string_view kErrorBefore = "error_before";
constexpr std::string_view kAuditLog = "audit_log";

std::string_view Described(toml::node_type type) {
  switch (type) {
    case toml::node_type::none:
      return "nothing";
    case toml::node_type::table:
      return "a table";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a float";
    case toml::node_type::boolean:
      return "a boolean";
    case toml::node_type::date:
      return "a date";
    case toml::node_type::time:
      return "a time";
    case toml::node_type::date_time:
      return "a date-time";
  }
  return "a value";
}

// Lower case: the names compared are ASCII, and DNS ignores letter case.
std::string CnameKey(std::string_view cname) {
  return LowerASCII(std::string(cname));
}

std::filesystem::path PathFromUTF8(std::string_view name) {
  return std::filesystem::path(std::u8string(name.begin(), name.end()));
}

std::string UTF8FromPath(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// Reads the parsed document into a Fleet and keeps one problem: the first
// in the file among those about what is written, else the first about what
// is missing. A mistyped key is then reported as unknown, which names the
// typo, and not as the required key it fails to provide.
class FleetReader {
 public:
  explicit FleetReader(const std::string& path)
      : path_(path), base_(PathFromUTF8(path).parent_path()) {}

  Result<Fleet> Read(const toml::table& document) {
    ReadTop(document);
    return Finish(document);
  }

  // The keys of the file's top level, tenants among them when they are
  // there.
  void ReadTop(const toml::table& document) {
    for (const auto& [key, value] : document) {
      if (key == kUser) {
        if (const auto* user = String(kUser, value)) {
          if (user->get().empty()) {
            Present(value, "user must not be empty");
          }
          fleet_.user = user->get();
        }
      } else if (key == kHostURL) {
        if (const auto* url = String(kHostURL, value)) host_url_ = url->get();
      } else if (key == kTenant) {
        ReadTenants(value);
      } else if (key == kWarnBefore) {
        fleet_.warn_before = Threshold(kWarnBefore, value);
      } else if (key == kErrorBefore) {
        fleet_.error_before = Threshold(kErrorBefore, value);
      } else if (key == kAuditLog) {
        File(kAuditLog, &value, fleet_.audit_log);
      } else {
        Problem(key.source(), false, "unknown key " + Quote(key.str()));
      }
    }
  }

  void ExpectTenants(std::size_t count) { fleet_.tenants.reserve(count); }

  // The tenants of a part of the file that starts at line `first_line`:
  // its lines and those of `tenants` are counted from there.
  void ReadPart(const toml::node& tenants, toml::source_index first_line) {
    line_offset_ = first_line - 1;
    ReadTenants(tenants);
    line_offset_ = 0;
  }

  // What is missing from the file's top level `document` is told once the
  // whole file has been read.
  Result<Fleet> Finish(const toml::table& document) {
    if (!document.contains(kUser)) Missing(document, "user is required");
    fleet_.host_url = TrimOneSlash(host_url_.value_or(kDefaultHostURL));
    if (problem_) return Fail(std::move(*problem_));
    return std::move(fleet_);
  }

 private:
  void ReadTenants(const toml::node& value) {
    const toml::array* tenants = value.as_array();
    if (tenants == nullptr) {
      Present(value, "tenant must be an array of tables ([[tenant]]), not " +
                         std::string(Described(value.type())));
      return;
    }
    if (fleet_.tenants.empty()) fleet_.tenants.reserve(tenants->size());
    for (const toml::node& element : *tenants) {
      if (const toml::table* tenant = element.as_table()) {
        ReadTenant(*tenant);
      } else {
        Present(element, "each tenant must be a table, not " +
                             std::string(Described(element.type())));
      }
    }
  }

  void ReadTenant(const toml::table& table) {
    FleetTenant tenant;
    tenant.line = static_cast<int>(table.source().begin.line + line_offset_);
    const toml::node* id = nullptr;
    const toml::node* cname = nullptr;
    const toml::node* cert = nullptr;
    const toml::node* key_file = nullptr;
    const toml::node* letsencrypt = nullptr;
    for (const auto& [key, value] : table) {
      if (key == kId) {
        id = &value;
      } else if (key == kCname) {
        cname = &value;
      } else if (key == kCert) {
        cert = &value;
      } else if (key == kKey) {
        key_file = &value;
      } else if (key == kLetsencrypt) {
        letsencrypt = &value;
      } else {
        Problem(key.source(), false,
                "unknown key " + Quote(key.str()) + " in tenant");
      }
    }

    if (id == nullptr) {
      Missing(table, "id is required in tenant");
    } else if (const auto* text = String(kId, *id)) {
      tenant.id = text->get();
      if (!IsValidUUID(tenant.id)) {
        Present(*id,
                "id is not a valid uuid: [" + PlainOrQuoted(tenant.id) + "]");
      } else {
        // One tenant written twice would have its two uploads replace each
        // other on every run, whatever form each is written in.
        const auto [first, added] = id_lines_.try_emplace(
            UUIDValue(tenant.id), id->source().begin.line + line_offset_);
        if (!added) {
          Present(*id, "duplicate id [" + PlainOrQuoted(tenant.id) +
                           "], first given at line " +
                           std::to_string(first->second));
        }
      }
    }

    if (cname == nullptr) {
      Missing(table, "cname is required in tenant");
    } else if (const auto* text = String(kCname, *cname)) {
      const std::string& written = text->get();
      Result<std::string> ascii = DomainNameAsASCII(written);
      tenant.cname = ascii ? std::move(*ascii) : written;
      if (!ascii) {
        Present(*cname, "provided cname is not a valid hostname: [" +
                            PlainOrQuoted(written) + "] (" +
                            PlainOrQuoted(ascii.error().message()) + ")");
      } else if (!IsValidHostname(tenant.cname)) {
        Present(*cname, "provided cname is not a valid hostname: [" +
                            PlainOrQuoted(written) + "]");
      } else {
        const auto [first, added] = cname_lines_.try_emplace(
            CnameKey(tenant.cname), cname->source().begin.line + line_offset_);
        if (!added) {
          Present(*cname, "duplicate cname [" + PlainOrQuoted(written) +
                              "], first given at line " +
                              std::to_string(first->second));
        }
      }
    }

    bool usable = true;
    if (letsencrypt != nullptr) {
      if (const auto* flag = letsencrypt->as_boolean()) {
        tenant.letsencrypt = flag->get();
      } else {
        WrongType(kLetsencrypt, "a boolean", *letsencrypt);
        usable = false;
      }
    }
    if (!File(kCert, cert, tenant.cert)) usable = false;
    if (!File(kKey, key_file, tenant.key)) usable = false;
    if (!usable) {
      // The value at fault is reported; a combination made with it is not.
    } else if (tenant.letsencrypt && (cert != nullptr || key_file != nullptr)) {
      const char* named = cert == nullptr       ? "key"
                          : key_file == nullptr ? "cert"
                                                : "cert and key";
      Present(*letsencrypt,
              std::string(named) + " cannot be used with letsencrypt = true");
    } else if (!tenant.letsencrypt) {
      if (cert == nullptr && key_file == nullptr) {
        Missing(table,
                "either cert and key or letsencrypt = true is required in "
                "tenant");
      } else if (key_file == nullptr) {
        Present(*cert, "cert is given without key");
      } else if (cert == nullptr) {
        Present(*key_file, "key is given without cert");
      }
    }
    fleet_.tenants.push_back(std::move(tenant));
  }

  // Reads a file name into `out`, relative to the fleet file's folder;
  // false when it is there but unusable.
  bool File(std::string_view name, const toml::node* value, std::string& out) {
    if (value == nullptr) return true;
    const auto* text = String(name, *value);
    if (text == nullptr) return false;
    if (text->get().empty()) {
      Present(*value, std::string(name) + " must not be empty");
      return false;
    }
    // An absolute name (with a drive letter on Windows) replaces the base.
    out = UTF8FromPath(base_ / PathFromUTF8(text->get()));
    return true;
  }

  std::optional<ExpiryThreshold> Threshold(std::string_view name,
                                           const toml::node& value) {
    const auto* text = String(name, value);
    if (text == nullptr) return std::nullopt;
    Result<ExpiryThreshold> threshold = ParseExpiryThreshold(text->get());
    if (!threshold) {
      Present(value, std::string(name) + " " + Quote(text->get()) + ": " +
                         threshold.error().message());
      return std::nullopt;
    }
    return *threshold;
  }

  const toml::value<std::string>* String(std::string_view name,
                                         const toml::node& value) {
    const auto* text = value.as_string();
    if (text == nullptr) WrongType(name, "a string", value);
    return text;
  }

  void WrongType(std::string_view name, std::string_view wanted,
                 const toml::node& value) {
    Present(value, std::string(name) + " must be " + std::string(wanted) +
                       ", not " + std::string(Described(value.type())));
  }

  // A problem with a value that is written.
  void Present(const toml::node& value, std::string message) {
    Problem(value.source(), false, std::move(message));
  }
  // A problem with something missing from `table`.
  void Missing(const toml::table& table, std::string message) {
    Problem(table.source(), true, std::move(message));
  }

  void Problem(const toml::source_region& where, bool missing,
               std::string message) {
    toml::source_position at = where.begin;
    at.line += line_offset_;
    if (problem_ && (missing > problem_missing_ ||
                     (missing == problem_missing_ && !(at < problem_at_)))) {
      return;
    }
    problem_missing_ = missing;
    problem_at_ = at;
    problem_ = Error(path_ + ":" + std::to_string(at.line) + ":" +
                     std::to_string(at.column) + ": " + message);
  }

  const std::string& path_;
  const std::filesystem::path base_;
  Fleet fleet_;
  std::optional<std::string> host_url_;
  // Added to the lines of the part of the file being read.
  toml::source_index line_offset_ = 0;
  std::unordered_map<std::string, toml::source_index> cname_lines_;
  std::unordered_map<std::string, toml::source_index> id_lines_;
  std::optional<Error> problem_;
  bool problem_missing_ = false;
  toml::source_position problem_at_;
};

}  // namespace

Result<Fleet> ReadFleetFile(const std::string& path) {
  return ReadFleetFile(RealFileSystem(), path);
}

namespace {

Result<Fleet> ReadParsed(const toml::parse_result& parsed,
                         const std::string& path) {
  if (!parsed) {
    const toml::parse_error& error = parsed.error();
    const toml::source_position at = error.source().begin;
    return Fail(path + ":" + std::to_string(at.line) + ":" +
                std::to_string(at.column) + ": " +
                std::string(error.description()));
  }
  return FleetReader(path).Read(parsed.table());
}

// Whether `line` is a "[[tenant]]" header, perhaps with blanks around its
// name and a comment after it.
bool IsTenantHeader(std::string_view line) {
  const auto skip_blanks = [&] {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      line.remove_prefix(1);
    }
  };
  skip_blanks();
  if (!line.starts_with("[[")) return false;
  line.remove_prefix(2);
  skip_blanks();
  if (!line.starts_with(kTenant)) return false;
  line.remove_prefix(kTenant.size());
  skip_blanks();
  if (!line.starts_with("]]")) return false;
  line.remove_prefix(2);
  skip_blanks();
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line.empty() || line.front() == '#';
}

// Where the file's tenants start: the offsets of the lines that are
// "[[tenant]]" headers, and their line numbers (1-based).
struct TenantParts {
  std::vector<std::size_t> offsets;
  std::vector<toml::source_index> lines;
};

TenantParts FindTenantParts(std::string_view text) {
  TenantParts parts;
  toml::source_index line = 1;
  for (std::size_t at = 0; at < text.size(); ++line) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    if (IsTenantHeader(text.substr(at, end - at))) {
      parts.offsets.push_back(at);
      parts.lines.push_back(line);
    }
    at = end + 1;
  }
  return parts;
}

// Reads the file a tenant at a time: its top level (what comes before the
// first "[[tenant]]" header), then each part that starts at one. A fleet's
// document is never held at once, some 1.5 KB a tenant. Nothing when a
// part does not parse on its own, or holds more than tenants: then only
// the whole document says what the file means, or where it is wrong.
std::optional<Result<Fleet>> ReadByParts(std::string_view text,
                                         const std::string& path) {
  const TenantParts parts = FindTenantParts(text);
  if (parts.offsets.empty()) return std::nullopt;
  const toml::parse_result top =
      toml::parse(text.substr(0, parts.offsets.front()), path);
  if (!top || top.table().contains(kTenant)) return std::nullopt;
  FleetReader reader(path);
  reader.ExpectTenants(parts.offsets.size());
  reader.ReadTop(top.table());
  for (std::size_t i = 0; i < parts.offsets.size(); ++i) {
    const std::size_t end =
        i + 1 < parts.offsets.size() ? parts.offsets[i + 1] : text.size();
    const toml::parse_result part = toml::parse(
        text.substr(parts.offsets[i], end - parts.offsets[i]), path);
    if (!part || part.table().size() != 1) return std::nullopt;
    const toml::node* tenants = part.table().get(kTenant);
    if (tenants == nullptr || !tenants->is_array_of_tables()) {
      return std::nullopt;
    }
    reader.ReadPart(*tenants, parts.lines[i]);
  }
  return reader.Finish(top.table());
}

}  // namespace

Result<Fleet> ReadFleetFile(FileSystem& file_system, const std::string& path) {
  Result<std::string> text = getFileData(file_system, path);
  if (!text) return Wrap("failed to read fleet file", std::move(text.error()));
  if (std::optional<Result<Fleet>> fleet = ReadByParts(*text, path)) {
    return std::move(*fleet);
  }
  const toml::parse_result parsed = toml::parse(*text, path);
  // The document holds copies of what it needs: the text need not stay
  // beside it and the tenants read from it.
  std::string().swap(*text);
  return ReadParsed(parsed, path);
}

Result<Fleet> ParseFleet(std::string_view text, const std::string& path) {
  if (std::optional<Result<Fleet>> fleet = ReadByParts(text, path)) {
    return std::move(*fleet);
  }
  return ParseFleetAsOneDocument(text, path);
}

Result<Fleet> ParseFleetAsOneDocument(std::string_view text,
                                      const std::string& path) {
  return ReadParsed(toml::parse(text, path), path);
}

}  // namespace ossimar
