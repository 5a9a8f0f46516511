#include "tools/search_standin/world.h"

#include <json/json.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <memory>
#include <sstream>

namespace velquist::standin {
namespace {

// Number of generated pages a planted site can appear on: a site's page is 1 plus a hash field
// modulo this, so pages 1 to 5.
constexpr int kPlantedPages = 5;

// Writes the low 32 bits of value as 8 lowercase hex digits, least significant digit last; higher
// bits are dropped. For 0x1A2B the result is "00001a2b".
std::string Hex32(std::uint64_t value) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(8, '0');
    for (int i = 7; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = kDigits[value & 0xF];
        value >>= 4;
    }
    return out;
}

// Keys beginning with an underscore are comments in the world file; the empty key is not one.
bool IsComment(const std::string& key) { return !key.empty() && key.front() == '_'; }

// Fails on the first key of object that is neither a comment nor in allowed, naming it after
// where; on success error is left untouched.
bool CheckKeys(const Json::Value& object, std::initializer_list<std::string_view> allowed,
               const std::string& where, std::string& error) {
    for (const std::string& key : object.getMemberNames()) {
        if (IsComment(key)) {
            continue;
        }
        if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
            error = where + ": unknown key \"" + key + "\"";
            return false;
        }
    }
    return true;
}

// Appends to out rather than replacing it, so a caller wanting a fresh list passes an empty one;
// on a non-string item, the items before it stay appended.
bool ReadStringList(const Json::Value& value, const std::string& where,
                    std::vector<std::string>& out, std::string& error) {
    if (!value.isArray()) {
        error = where + ": expected a list of strings";
        return false;
    }
    for (const Json::Value& item : value) {
        if (!item.isString()) {
            error = where + ": expected a list of strings";
            return false;
        }
        out.push_back(item.asString());
    }
    return true;
}

// An absent key leaves out at its default and succeeds; a present one must be an int within
// low..high inclusive, otherwise out is unchanged and error is set.
bool ReadInt(const Json::Value& object, const char* key, int low, int high,
             const std::string& where, int& out, std::string& error) {
    if (!object.isMember(key)) {
        return true;
    }
    const Json::Value& value = object[key];
    if (!value.isInt() || value.asInt() < low || value.asInt() > high) {
        error = where + ": \"" + key + "\" must be a whole number from " + std::to_string(low) +
                " to " + std::to_string(high);
        return false;
    }
    out = value.asInt();
    return true;
}

// Same rule as ReadInt: absent keeps the default, present must be a JSON boolean.
bool ReadBool(const Json::Value& object, const char* key, const std::string& where, bool& out,
              std::string& error) {
    if (!object.isMember(key)) {
        return true;
    }
    if (!object[key].isBool()) {
        error = where + ": \"" + key + "\" must be true or false";
        return false;
    }
    out = object[key].asBool();
    return true;
}

// An element name of 1 to 16 lowercase letters, so the markup around it stays whole.
bool ReadAddressTag(const Json::Value& object, const std::string& where, std::string& out,
                    std::string& error) {
    if (!object.isMember("address_tag")) {
        return true;
    }
    const Json::Value& value = object["address_tag"];
    // A non-string value becomes an empty tag and so fails the letter check below with the same
    // message.
    const std::string tag = value.isString() ? value.asString() : std::string();
    const bool letters = !tag.empty() && tag.size() <= 16 &&
                         tag.find_first_not_of("abcdefghijklmnopqrstuvwxyz") == std::string::npos;
    if (!letters) {
        error = where + ": \"address_tag\" must be an element name of 1 to 16 lowercase letters";
        return false;
    }
    out = tag;
    return true;
}

// Builds one generated address for a 0-based slot of a 1-based page. The host carries the
// keyword's hash tag and a running number, e.g. page 2 slot 3 gives number 14 and host
// "site-<tag>-14"; a second hash of keyword and number picks the path shape and the display form.
std::string FillerAddress(std::string_view keyword, int pageNo, int slot) {
    const std::string tag = Hex32(Fnv1a64(keyword));
    const int number = (pageNo - 1) * kResultsPerPage + slot + 1;
    const std::string base = "site-" + tag + "-" + std::to_string(number);
    const std::uint64_t roll = Fnv1a64(std::string(keyword) + "\n" + std::to_string(number));
    std::string path;
    // Bits 8 and up pick one of four path shapes; the low bits give the numbers inside the path.
    switch ((roll >> 8) % 4) {
        case 0:
            path = "/news/" + std::to_string(roll % 900000 + 100000) + ".html";
            break;
        case 1:
            path = "/p/" + std::to_string(roll % 90000 + 10000);
            break;
        case 2:
            path = "/article/20" + std::to_string(10 + (roll >> 20) % 14) + "/" +
                   std::to_string(roll % 9000 + 1000) + ".shtml";
            break;
        default:
            path = "/";
            break;
    }
    // The forms a result page uses to show an address, with and without keyword highlighting.
    switch (roll % 5) {
        case 0:
            return "www." + base + ".com" + path;
        case 1:
            return "www.<b>" + base + "</b>.com" + path;
        case 2:
            return "<b>www." + base + ".com</b>" + path;
        case 3:
            return base + ".com" + path;
        default:
            return "m." + base + ".com" + path;
    }
}

std::string StripScheme(std::string_view site) {
    for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
        if (site.substr(0, scheme.size()) == scheme) {
            site.remove_prefix(scheme.size());
        }
    }
    while (!site.empty() && site.back() == '/') {
        site.remove_suffix(1);
    }
    return std::string(site);
}

// A planted site is shown exactly as listed (plus a page path), plain or wholly highlighted, so a
// client that looks for the listed address finds it.
std::string PlantedOrganicAddress(std::string_view site, std::uint64_t roll) {
    const std::string shown = StripScheme(site);
    const std::string path = (roll >> 40) % 2 == 0
                                 ? "/index.html"
                                 : "/products/" + std::to_string(roll % 9000 + 1000) + ".html";
    if ((roll >> 32) % 2 == 0) {
        return shown + path;
    }
    return "<b>" + shown + "</b>" + path;
}

// An ad shows only the host: everything from the first slash on is cut; with no slash the whole
// stripped string stays.
std::string PlantedAdAddress(std::string_view site) {
    const std::string shown = StripScheme(site);
    return shown.substr(0, shown.find('/'));
}

// Maps a hash value to one of the three ad blocks by choice modulo 3; the returned pointer is into
// ads and valid as long as ads is.
std::vector<std::string>* Block(AdSlots& ads, std::uint64_t choice) {
    switch (choice % 3) {
        case 0:
            return &ads.top;
        case 1:
            return &ads.bottom;
        default:
            return &ads.right;
    }
}

// Generated addresses for slots 0 to count - 1 of page pageNo; a count of 0 gives an empty page.
std::vector<std::string> FillerPage(std::string_view keyword, int pageNo, int count) {
    std::vector<std::string> page;
    for (int slot = 0; slot < count; ++slot) {
        page.push_back(FillerAddress(keyword, pageNo, slot));
    }
    return page;
}

// With the world's move_competitors, from a keyword's second check on, the competitors among
// the first results of page 1 change places, so that the demo's kept result pages show them
// moving: the generated addresses of the first
// kMovingSlots slots are rotated by (check - 1) modulo their number. Planted sites keep their
// slots, so their ranks stay what the keyword's hash makes them.
constexpr std::size_t kMovingSlots = 5;

// Collects the unplanted slots among the first five, then rotates their addresses left by (check -
// 1) modulo their number. With slot 2 planted the moving slots are 0, 1, 3, 4; at check 3 the
// shift is 2, so slot 0 takes slot 3's address, slot 1 slot 4's, slot 3 slot 0's and slot 4 slot
// 1's, and check 5 shows the original order again.
void MoveCompetitors(std::vector<std::string>& organic,
                     const std::array<bool, kResultsPerPage>& planted, int check) {
    std::vector<std::size_t> slots;
    for (std::size_t slot = 0; slot < std::min(kMovingSlots, organic.size()); ++slot) {
        if (!planted[slot]) {
            slots.push_back(slot);
        }
    }
    // Fewer than two moving slots leave nothing to swap, and check 1 or below keeps the generated
    // order.
    if (slots.size() < 2 || check < 2) {
        return;
    }
    std::vector<std::string> moved;
    for (std::size_t slot : slots) {
        moved.push_back(organic[slot]);
    }
    std::rotate(moved.begin(),
                moved.begin() + static_cast<std::ptrdiff_t>(
                                    static_cast<std::size_t>(check - 1) % moved.size()),
                moved.end());
    for (std::size_t i = 0; i < slots.size(); ++i) {
        organic[slots[i]] = std::move(moved[i]);
    }
}

// Results for a keyword the world does not list: ten generated addresses per page up to kLastPage,
// planted sites put on the pages their hashes choose, and on page 1 the optional competitor move
// and the ads. Pages outside 1..kLastPage come back empty with no next link.
PageResults GeneratedResults(const World& world, std::string_view keyword, int pageNo,
                             int check) {
    PageResults results;
    if (pageNo < 1 || pageNo > kLastPage) {
        return results;
    }
    results.hasNext = pageNo < kLastPage;
    results.organic = FillerPage(keyword, pageNo, kResultsPerPage);
    std::array<bool, kResultsPerPage> planted{};
    for (const std::string& site : world.plantedSites) {
        // Each planted site gets its own hash per keyword, so its page and slot differ between
        // keywords but stay fixed for one.
        const std::uint64_t roll = Fnv1a64(std::string(keyword) + "\n" + site);
        // One keyword in five does not show the site at all.
        if (roll % 5 == 0 || static_cast<int>(1 + (roll >> 8) % kPlantedPages) != pageNo) {
            continue;
        }
        // The preferred slot comes from bits 16 and up; if another planted site already holds it,
        // the next free slot is taken, wrapping from 9 to 0.
        std::size_t slot = (roll >> 16) % kResultsPerPage;
        for (int tries = 0; planted[slot] && tries < kResultsPerPage; ++tries) {
            slot = (slot + 1) % kResultsPerPage;
        }
        // All ten slots were already planted, so this site is left off the page.
        if (planted[slot]) {
            continue;
        }
        planted[slot] = true;
        results.organic[slot] = PlantedOrganicAddress(site, roll);
    }
    if (pageNo != 1) {
        return results;
    }
    // Competitors move after planting so the planted slots are known and kept out of the rotation.
    if (world.moveCompetitors) {
        MoveCompetitors(results.organic, planted, check);
    }
    // A hash of the keyword alone fixes 0 to 3 generated ads; each goes to a block chosen by the
    // hash shifted two bits further per ad and is named with the hash tag and its 1-based index.
    const std::uint64_t adRoll = Fnv1a64(std::string(keyword) + "\nads");
    const std::string tag = Hex32(adRoll);
    for (std::uint64_t i = 0; i < adRoll % 4; ++i) {
        Block(results.ads, adRoll >> (8 + 2 * i))
            ->push_back("www.ad-" + tag + "-" + std::to_string(i + 1) + ".com");
    }
    // Each planted site shows as an ad for about one keyword in three, in a block and at a
    // position 0..size chosen by its hash, so it may land before, between or after the generated
    // ads; sites inserted earlier in this loop count in that size.
    for (const std::string& site : world.plantedSites) {
        const std::uint64_t roll = Fnv1a64(std::string(keyword) + "\nad\n" + site);
        if (roll % 3 != 0) {
            continue;
        }
        std::vector<std::string>* block = Block(results.ads, roll >> 8);
        const std::size_t position = (roll >> 16) % (block->size() + 1);
        block->insert(block->begin() + static_cast<std::ptrdiff_t>(position),
                      PlantedAdAddress(site));
    }
    return results;
}

// The "pages" and "ads" of a keyword entry or of one of its later checks.
bool ReadRound(const std::string& keyword, const Json::Value& entry, const std::string& where,
               std::vector<std::vector<std::string>>& pages, AdSlots& ads, std::string& error) {
    // Pages are appended to pages and ad lists to ads, so for a later check the caller clears
    // whatever the round replaces first. Each page is either a list of displayed addresses or a
    // count of generated ones.
    if (entry.isMember("pages")) {
        const Json::Value& list = entry["pages"];
        if (!list.isArray()) {
            error = where + ": \"pages\" must be a list";
            return false;
        }
        // Page numbers count from 1 so a count page gets the same addresses the generated page of
        // that number would.
        int pageNo = 0;
        for (const Json::Value& page : list) {
            ++pageNo;
            const std::string pageWhere = where + " page " + std::to_string(pageNo);
            if (page.isInt()) {
                // A number stands for that many generated addresses that show no planted site.
                if (page.asInt() < 0 || page.asInt() > 100) {
                    error = pageWhere + ": a generated page holds 0 to 100 results";
                    return false;
                }
                // For example [["a"], 3] gives page 1 holding "a" and page 2 holding the generated
                // addresses of page 2's slots 0 to 2.
                pages.push_back(FillerPage(keyword, pageNo, page.asInt()));
            } else {
                pages.emplace_back();
                if (!ReadStringList(page, pageWhere, pages.back(), error)) {
                    return false;
                }
            }
        }
    }
    if (entry.isMember("ads")) {
        const Json::Value& blocks = entry["ads"];
        if (!blocks.isObject() ||
            !CheckKeys(blocks, {"top", "bottom", "right"}, where + " ads", error)) {
            // error is still empty here only when "ads" was not an object, since CheckKeys is
            // skipped then and every earlier failure has already returned.
            if (error.empty()) {
                error = where + ": \"ads\" must be an object";
            }
            return false;
        }
        // The three block names map to the matching AdSlots lists; an absent block leaves its list
        // as it was.
        for (const auto& [key, list] :
             {std::pair{"top", &ads.top}, std::pair{"bottom", &ads.bottom},
              std::pair{"right", &ads.right}}) {
            if (blocks.isMember(key) &&
                !ReadStringList(blocks[key], where + " ads." + key, *list, error)) {
                return false;
            }
        }
    }
    return true;
}

// Reads one keyword entry into out: its check-1 pages and ads, its later checks, then its
// behaviour settings, failing at the first bad value with a message naming the keyword.
bool ReadKeyword(const std::string& keyword, const Json::Value& entry, KeywordWorld& out,
                 std::string& error) {
    const std::string where = "keyword \"" + keyword + "\"";
    if (!entry.isObject()) {
        error = where + ": expected an object";
        return false;
    }
    if (!CheckKeys(entry,
                   {"pages", "ads", "later_checks", "fail_status", "fail_times", "drop_times",
                    "delay_ms", "verify", "no_next", "truncate_at", "address_tag"},
                   where, error) ||
        !ReadRound(keyword, entry, where, out.pages, out.ads, error)) {
        return false;
    }
    if (entry.isMember("later_checks")) {
        const Json::Value& later = entry["later_checks"];
        if (!later.isArray()) {
            error = where + ": \"later_checks\" must be a list";
            return false;
        }
        // Later checks are numbered from 2 in messages, matching the check numbers ResultsFor
        // uses.
        int check = 1;
        for (const Json::Value& round : later) {
            const std::string roundWhere = where + " check " + std::to_string(++check);
            if (!round.isObject()) {
                error = roundWhere + ": expected an object";
                return false;
            }
            // What a check leaves out stays as the check before it showed it.
            KeywordRound next =
                out.laterChecks.empty() ? KeywordRound{out.pages, out.ads} : out.laterChecks.back();
            // Given pages or ads replace the inherited ones wholly; a round with neither repeats
            // the check before it.
            if (round.isMember("pages")) next.pages.clear();
            if (round.isMember("ads")) next.ads = {};
            if (!CheckKeys(round, {"pages", "ads"}, roundWhere, error) ||
                !ReadRound(keyword, round, roundWhere, next.pages, next.ads, error)) {
                return false;
            }
            out.laterChecks.push_back(std::move(next));
        }
    }
    KeywordBehaviour& behaviour = out.behaviour;
    // truncate_at is read into an int because ReadInt takes one, then widened; -1 stays when the
    // key is absent.
    int truncateAt = -1;
    if (!ReadInt(entry, "fail_status", 100, 599, where, behaviour.failStatus, error) ||
        !ReadInt(entry, "fail_times", 0, 1000000, where, behaviour.failTimes, error) ||
        !ReadInt(entry, "drop_times", 0, 1000000, where, behaviour.dropTimes, error) ||
        !ReadInt(entry, "delay_ms", 0, 600000, where, behaviour.delayMs, error) ||
        !ReadInt(entry, "truncate_at", 0, 1 << 30, where, truncateAt, error) ||
        !ReadBool(entry, "verify", where, behaviour.verify, error) ||
        !ReadBool(entry, "no_next", where, behaviour.noNext, error)) {
        return false;
    }
    behaviour.truncateAt = truncateAt;
    return ReadAddressTag(entry, where, behaviour.addressTag, error);
}

}  // namespace

// Parses with jsoncpp's strict settings, which refuse JSON comments, so comments live in "_" keys
// instead. A World comes back only if every part was read; otherwise error holds the first problem
// and the result is empty.
std::optional<World> ParseWorld(std::string_view json, std::string& error) {
    // error starts empty so ReadRound's empty-error test sees only its own failure.
    error.clear();
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string parseErrors;
    if (!reader->parse(json.data(), json.data() + json.size(), &root, &parseErrors)) {
        error = "world is not valid JSON: " + parseErrors;
        return std::nullopt;
    }
    if (!root.isObject()) {
        error = "world must be a JSON object";
        return std::nullopt;
    }
    if (!CheckKeys(root, {"planted_sites", "keywords", "move_competitors"}, "world", error)) {
        return std::nullopt;
    }
    World world;
    if (root.isMember("move_competitors")) {
        if (!root["move_competitors"].isBool()) {
            error = "\"move_competitors\" must be true or false";
            return std::nullopt;
        }
        world.moveCompetitors = root["move_competitors"].asBool();
    }
    if (root.isMember("planted_sites") &&
        !ReadStringList(root["planted_sites"], "planted_sites", world.plantedSites, error)) {
        return std::nullopt;
    }
    if (root.isMember("keywords")) {
        const Json::Value& keywords = root["keywords"];
        if (!keywords.isObject()) {
            error = "\"keywords\" must be an object";
            return std::nullopt;
        }
        // Keywords are stored exactly as written; lookups in ResultsFor and BehaviourFor must
        // match them byte for byte.
        for (const std::string& keyword : keywords.getMemberNames()) {
            if (IsComment(keyword)) {
                continue;
            }
            KeywordWorld entry;
            if (!ReadKeyword(keyword, keywords[keyword], entry, error)) {
                return std::nullopt;
            }
            world.keywords.emplace(keyword, std::move(entry));
        }
    }
    return world;
}

// Reads the whole file in binary mode so its bytes reach the parser unchanged, and prefixes any
// parse error with the path.
std::optional<World> LoadWorldFile(const std::string& path, std::string& error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = "cannot open world file " + path;
        return std::nullopt;
    }
    std::ostringstream text;
    text << file.rdbuf();
    // Only bad() counts as a read failure; an empty file reads as empty text and is then refused
    // by ParseWorld as invalid JSON.
    if (file.bad()) {
        error = "cannot read world file " + path;
        return std::nullopt;
    }
    std::optional<World> world = ParseWorld(text.str(), error);
    if (!world) {
        error = path + ": " + error;
    }
    return world;
}

// Listed keywords are served from their entry; any other keyword goes to GeneratedResults with the
// same page and check.
PageResults ResultsFor(const World& world, std::string_view keyword, int pageNo, int check) {
    const auto found = world.keywords.find(keyword);
    if (found == world.keywords.end()) {
        return GeneratedResults(world, keyword, pageNo, check);
    }
    const KeywordWorld& entry = found->second;
    // Check 1 shows the entry's own pages, checks 2, 3, ... its later ones, then round again.
    const std::size_t round =
        static_cast<std::size_t>(std::max(check, 1) - 1) % (entry.laterChecks.size() + 1);
    // With two later checks, check 4 gives (4 - 1) % 3 = 0 and shows the entry's own pages again;
    // a check of 0 or less counts as check 1.
    const auto& pages = round == 0 ? entry.pages : entry.laterChecks[round - 1].pages;
    const AdSlots& ads = round == 0 ? entry.ads : entry.laterChecks[round - 1].ads;
    // Pages are served up to at least kLastPage: with 3 listed pages, pages 4 to 10 are generated
    // filler of 10 results each; with 12 listed pages, page 12 is the last.
    const int lastPage = std::max(kLastPage, static_cast<int>(pages.size()));
    PageResults results;
    if (pageNo < 1 || pageNo > lastPage) {
        return results;
    }
    // no_next hides the next link on every page but does not shorten how far pages are served.
    results.hasNext = pageNo < lastPage && !entry.behaviour.noNext;
    if (pageNo <= static_cast<int>(pages.size())) {
        results.organic = pages[static_cast<std::size_t>(pageNo - 1)];
    } else {
        results.organic = FillerPage(keyword, pageNo, kResultsPerPage);
    }
    // Ads appear only on page 1, as in generated results.
    if (pageNo == 1) {
        results.ads = ads;
    }
    return results;
}

// The pointer is into world and stays valid while world is neither changed nor destroyed.
const KeywordBehaviour* BehaviourFor(const World& world, std::string_view keyword) {
    const auto found = world.keywords.find(keyword);
    return found == world.keywords.end() ? nullptr : &found->second.behaviour;
}

// A size from a hash of keyword and page: 61440 plus a remainder below 143360, so 61440 to 204799
// bytes.
std::size_t PageBytesFor(std::string_view keyword, int pageNo) {
    const std::uint64_t roll = Fnv1a64(std::string(keyword) + "#" + std::to_string(pageNo));
    return 60 * 1024 + roll % (140 * 1024);
}

}  // namespace velquist::standin
