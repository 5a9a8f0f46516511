#pragma once

#include <string>
#include <vector>

#include "core/text.h"

namespace velquist {

// The two kinds of keyword list, check and result: the natural (organic) ranks over the first
// result pages, and the paid ranks among the first page's advertisements. The numbers are the
// ones the rank history stores.
enum class RankKind { Natural = 0, Paid = 1 };

// What a site result shows when the site is not among the results walked, and when its check
// could not be finished (verification page, every fetch failing, an unreadable or oversized
// page, a stop in the middle of the keyword). Telling the two apart matters: users act on "无".
inline constexpr const char* kNotFoundRankText = "无";
inline constexpr const char* kFailedRankText = "查询失败";

// An https answer whose certificate or host name did not check out: a proxy or someone else on
// the way may have read or written it, so it says nothing of the rank.
inline constexpr const char* kCertificateFailureText = "证书校验失败";

// Why a keyword's check could not be finished, for the run's summary.
enum class CheckFailure {
    None,
    Unreachable,   // every fetch failed, or the answers were not result pages
    Verification,  // the engine answered with its verification page
    NoProxyLeft,   // every proxy of the list was resting or failing
    Unreadable,    // the page was oversized or could not be read
    Stopped,       // the run was stopped in the middle of the keyword
    Certificate,   // the engine's certificate or name did not check out
    Layout,        // a result page listed results, but none with an address element to read
};

inline const char* CheckFailureText(CheckFailure failure) {
    switch (failure) {
        case CheckFailure::None:
            return "";
        case CheckFailure::Unreachable:
            return "搜索引擎无法访问";
        case CheckFailure::Verification:
            return "搜索引擎要求验证";
        case CheckFailure::NoProxyLeft:
            return "所有代理都在休息或无法连接";
        case CheckFailure::Unreadable:
            return "页面无法读取";
        case CheckFailure::Stopped:
            return "查询被停止";
        case CheckFailure::Certificate:
            return kCertificateFailureText;
        case CheckFailure::Layout:
            return "页面结构无法识别";
    }
    return "";
}

// The reason with libcurl's words after it when there are any: "证书校验失败（SSL certificate
// problem: self-signed certificate）".
inline std::string CheckFailureReason(CheckFailure failure, const std::string& detail) {
    std::string text = CheckFailureText(failure);
    if (!detail.empty()) text += "（" + detail + "）";
    return text;
}

// When most checks of a run fail with CheckFailure::Layout, the engine's pages have most likely
// changed under the scan: the run's summary and its alert say so once, rather than leave the
// user to read a wall of failures (or, worse, of "无").
inline constexpr const char* kLayoutChangedText = "搜索引擎的页面结构可能已改变";
inline bool LayoutChangeSuspected(int layoutFailures, int checks) {
    return layoutFailures * 2 > checks;
}

// How a site's check ended. The numbers are the ones the rank history stores.
enum class RankState {
    Ranked = 0,    // found: "第14名，第2页", "左4"
    NotFound = 1,  // "无": not among the results walked
    Failed = 2,  // "查询失败": the check could not be finished, so it says nothing of the rank
};

// The live result tables keep a result's text alone; its state is read back from it.
inline RankState StoredResultState(const std::string& rankText) {
    if (rankText == kNotFoundRankText) return RankState::NotFound;
    if (rankText == kFailedRankText) return RankState::Failed;
    return RankState::Ranked;
}

// A paid result in the right column carries its slot plus this as its rank number.
inline constexpr int kRightColumnOffset = 50;

// A promotion site with its rank state for one keyword. Each keyword's work item holds its own
// copies, so workers never share one.
struct STRUCT_SITE {
    int index = 0;       // position in the keyword's site array
    int rankNum = 0;     // rank when found, else the positions passed
    int selected = 0;    // non-zero when the site is enabled
    bool found = false;  // set by the natural scan once found
    std::string url;     // the site address as entered
    std::string rankText;  // "第14名，第2页", "左4", "右2"; empty until found (at most 31 bytes)
    bool failed = false;  // the check ended before this site was found or ruled out

    // The text stored and shown for this result.
    std::string resultText() const {
        if (!rankText.empty()) return rankText;
        return failed ? kFailedRankText : kNotFoundRankText;
    }
};

// One address element of a result page a check read, in the order read. Natural: `page` is the
// result page (1..) and `position` counts elements from 1 over all pages read; paid: `page` is
// the column (kLeftAdColumn: the top then the bottom block, kRightAdColumn) and `position` the
// slot in it from 1. `address` is the element's text without markup.
struct KeptEntry {
    int page = 0;
    int position = 0;
    std::string address;

    bool operator==(const KeptEntry&) const = default;
};
inline constexpr int kLeftAdColumn = 1;
inline constexpr int kRightAdColumn = 2;

// A keyword row and query work item. Ownership passes from the queue to a worker and from the
// worker to whoever receives the "keyword finished" event.
struct STRUCT_WORD {
    int id = 0;  // keywordId of seokeyword or keyword
    std::string keyword;
    std::string unitid;  // paid keywords only
    std::string unit;
    std::string planid;
    std::string plan;
    std::string time;  // last query, "%Y-%m-%d %H:%M:%S"
    bool pending = false;
    bool stored = false;  // set by the worker when the results reached the database
    // Result pages the check read (paid: 1); 0 until a scan sets it. A site not found is only
    // known to be absent from these pages.
    int pagesRead = 0;
    CheckFailure failure = CheckFailure::None;  // why, when some site's check failed
    std::string failureDetail;  // libcurl's words for a certificate failure; else empty
    std::string storeProblem;   // why the results could not be stored, when they were not
    std::vector<STRUCT_SITE> sites;             // filled by the worker: one copy per enabled site
    // Every result the check read, kept with its ranks when the check succeeded.
    std::vector<KeptEntry> keptPage;

    int siteCount() const { return static_cast<int>(sites.size()); }
    bool checkFailed() const {
        for (const auto& site : sites)
            if (site.failed) return true;
        return false;
    }
};

}  // namespace velquist
