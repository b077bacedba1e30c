// Brush indexes against the exact path, on random tables through the real server: every step's
// counts from get_brush_counts equal filter_data_by with the brush's bin edges plus
// calc_histogram_data_by with the view's edges (and get_filter_count for the total); counts and
// sums by keys equal a plain pass over the table's cells. The tables have missing cells and NaN,
// edges that fall on data values, empty bins and brushes on bin edges.
#include <gtest/gtest.h>
#include <json/json.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "qel/dm/kcf/dm_kcf_format.h"
#include "support/dm_kcf_test_bytes.h"
#include "support/dm_test_server.h"

namespace qel::dm::test {
namespace {

using client::dm_wire_client;

// Writes a value as JSON on one line. 17 significant digits carry a double through text unchanged,
// so the server works with exactly the edges and bounds that the plain pass below compares cells
// with; fewer digits could move a cell that lies on an edge into another bin.
std::string compact(const Json::Value& v) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["precision"] = 17;
    return Json::writeString(b, v);
}

// A client with one request under way at a time: it sends, then reads until its own answer comes.
// It keeps a reference to the connection, which must outlive it, and its counter has no lock, so a
// thread needs a brush_client and a connection of its own.
class brush_client {
  public:
    explicit brush_client(dm_wire_client& c) : m_c(c) {}
    // An answer with error_messages is recorded as a failure but does not stop the test; the
    // caller then gets a null value, whose members read as null, zero or empty.
    Json::Value ask(const std::string& type, const Json::Value& param) {
        const Json::Value answer = ask_whole(type, param);
        EXPECT_FALSE(answer.isMember("error_messages")) << type << " " << answer;
        return answer["response_param"];
    }
    // The whole answer, which may carry error_messages.
    Json::Value ask_whole(const std::string& type, const Json::Value& param) {
        const std::string id = "q" + std::to_string(++m_n);
        EXPECT_TRUE(send(m_c, make_request(type, id, "s1", compact(param))));
        // Replies of another kind or with another id are dropped until the awaited one comes. A
        // missing reply ends the loop with a failure and a null value, so a silent server cannot
        // keep the test here for good.
        for (;;) {
            auto reply = next_reply(m_c);
            if (!reply.has_value()) {
                ADD_FAILURE() << "no answer to " << type;
                return Json::Value();
            }
            if (reply->kind == 'R' && reply->request_id == id) return parse_json(reply->json);
        }
    }

  private:
    dm_wire_client& m_c;
    // Raised before use, so the first id is "q1". Ids are unique within one client, not across
    // clients.
    int m_n = 0;
};

// The table: a (int), d (real, NaN and missing), e (real), c (category).
struct table_cells {
    std::vector<int32_t> a;
    std::vector<double> d, e;
    // Codes into texts: 0 is "p", 4 is "t". This column has no missing cells.
    std::vector<int32_t> c;
    std::vector<std::string> texts{"p", "q", "r", "s", "t"};
};

// One draw p for each row decides which cell, if any, is special: 0 makes a missing, 1 d missing,
// 2 d NaN, 3 e missing, about one row in twenty for each. A row therefore never has two special
// cells. The generator is the caller's and moves on, so successive tables differ.
table_cells random_table(std::mt19937& rng, size_t n) {
    table_cells t;
    std::uniform_int_distribution<int> ints(-12, 12), pick(0, 19), id(0, 4);
    std::uniform_real_distribution<double> reals(-5, 5), tenths(0, 100);
    for (size_t i = 0; i < n; ++i) {
        const int p = pick(rng);
        t.a.push_back(p == 0 ? kcf::kcf_missing_int : ints(rng));
        t.d.push_back(p == 1   ? kcf::kcf_missing_double
                      : p == 2 ? std::numeric_limits<double>::quiet_NaN()
                               : reals(rng));
        // e holds tenths, so that edges and bounds fall on values.
        t.e.push_back(p == 3 ? kcf::kcf_missing_double : std::round(tenths(rng)) / 10);
        t.c.push_back(id(rng));
    }
    return t;
}

// False for negative infinity alone, the mark this test takes for a missing real. NaN passes, so a
// caller that must leave out NaN has to test for it as well.
bool present(double v) {
    return !std::isinf(v) || v > 0;
}

Json::Value numbers(const std::vector<double>& v) {
    // Starting from an array rather than a null value makes an empty vector come out as [].
    Json::Value out(Json::arrayValue);
    for (double x : v) out.append(x);
    return out;
}

// The operand may be a number or, for "==" on a category, an array of texts of which any may
// match.
Json::Value condition(const std::string& column, const std::string& op, const Json::Value& v) {
    Json::Value c;
    c["column_name"] = column;
    c["condition_type_id"] = op;
    c["condition"] = v;
    return c;
}

TEST(DmBrushIndex, StepsEqualTheFilterAndHistogramOfTheSameEdges) {
    dm_test_server server;
    ASSERT_TRUE(server.start()) << server.stderr_text();
    auto connection = server.connect();
    ASSERT_TRUE(connection->is_connected());
    brush_client c(*connection);
    // A fixed seed repeats the same run. Tables, edges, brushes and steps all draw from this one
    // generator in turn, so one more draw anywhere changes every case after it.
    std::mt19937 rng(20270104);

    for (int table_number = 0; table_number < 3; ++table_number) {
        const size_t n = 1500 + 700 * static_cast<size_t>(table_number);
        const table_cells t = random_table(rng, n);
        const std::string path = server.folder().write("b" + std::to_string(table_number) + ".kcf",
                                                       make_kcf_file({{"a", 2, t.a, {}, {}},
                                                                      {"d", 3, {}, t.d, {}},
                                                                      {"e", 3, {}, t.e, {}},
                                                                      {"c", 1, t.c, {}, t.texts}}));
        Json::Value reg;
        reg["resource_url"] = path;
        const std::string table = c.ask("register_table", reg)["table_id"].asString();
        Json::Value ref;
        ref["ref_id"] = table;
        const std::string proxy = c.ask("create_proxy", ref)["proxy_id"].asString();
        ASSERT_FALSE(proxy.empty());

        for (int trial = 0; trial < 6; ++trial) {
            // The active column: a (whole edges, values on them) or d (NaN and missing cells).
            const bool on_a = trial % 2 == 0;
            const std::string active = on_a ? "a" : "d";
            std::vector<double> edges;
            if (on_a) {
                // Trials 0, 2 and 4 give steps 1, 3 and 2, hence 24, 8 and 12 bins over -12..12.
                // All edges are whole numbers, so many cells of a lie exactly on one.
                const int step = 1 + trial % 3;
                for (int v = -12; v <= 12; v += step) edges.push_back(v);
                if (edges.back() < 12) edges.push_back(12);
            } else {
                // 1 to 40 equal bins over -5..5. One edge more than bins is needed, hence k <=
                // bins.
                const size_t bins = 1 + rng() % 40;
                for (size_t k = 0; k <= bins; ++k) {
                    edges.push_back(-5.0 +
                                    10.0 * static_cast<double>(k) / static_cast<double>(bins));
                }
            }
            const size_t bins = edges.size() - 1;
            // The other brushes: a range of e whose bounds are values, and texts of c.
            const double lo = static_cast<double>(rng() % 40) / 10, hi = lo + 1 + rng() % 50 / 10.0;
            const std::vector<std::string> picked{"p", "r", trial % 3 == 0 ? "t" : "s"};
            Json::Value brushes(Json::arrayValue);
            Json::Value range;
            range["column_name"] = "e";
            range["lower_bound"] = lo;
            range["upper_bound"] = hi;
            brushes.append(range);
            Json::Value values;
            values["column_name"] = "c";
            for (const std::string& s : picked) values["values"].append(s);
            brushes.append(values);
            // The views: e by edges (the last one at its maximum, 10), and c by keys with e's sums.
            std::vector<double> e_edges;
            // Edges are rounded to tenths and divided by 10 just as the cells of e are, so equal
            // values are equal doubles. With 3 bins the loop gives 3.3, 6.7 and 10.
            const size_t e_bins = 1 + rng() % 12;
            for (size_t k = 1; k <= e_bins; ++k) {
                e_edges.push_back(
                    std::round(100.0 * static_cast<double>(k) / static_cast<double>(e_bins)) / 10);
            }
            e_edges.insert(e_edges.begin(), 0.0);  // bin 0 holds e == 0: an empty bin at times
            Json::Value def;
            def["proxy_id"] = proxy;
            def["active"]["column_name"] = active;
            def["active"]["edges"] = numbers(edges);
            def["brushes"] = brushes;
            Json::Value view_e;
            view_e["column_name"] = "e";
            view_e["edges"] = numbers(e_edges);
            Json::Value view_c;
            view_c["column_name"] = "c";
            // The keys are not in dictionary order, so counts must follow the order asked for. "q"
            // is never among the picked texts, yet its rows count here, because a view leaves out
            // the brush on its own column; rows with "r" or "s" belong to no key.
            for (const char* k : {"q", "p", "t"}) view_c["keys"].append(k);
            view_c["target_column_name"] = "e";
            def["views"].append(view_e);
            def["views"].append(view_c);
            // The active column has one bin fewer than edges, while a view has one count for each
            // edge.
            ASSERT_EQ(c.ask("make_brush_index", def)["active_bins"].asUInt64(), bins);

            for (int step = 0; step < 4; ++step) {
                // Both ends are inclusive bin numbers. They are put in order after the draw, and
                // equal ends make a brush of a single bin.
                size_t first = rng() % bins, last = rng() % bins;
                if (first > last) std::swap(first, last);
                // A step sends the whole definition again with its bin range added; no handle from
                // make_brush_index is passed on.
                Json::Value ask = def;
                ask["first_bin"] = static_cast<Json::UInt64>(first);
                ask["last_bin"] = static_cast<Json::UInt64>(last);
                const Json::Value counts = c.ask("get_brush_counts", ask);
                SCOPED_TRACE("table " + std::to_string(table_number) + " trial " +
                             std::to_string(trial) + " bins " + std::to_string(first) + ".." +
                             std::to_string(last));

                // The exact path: a proxy filtered by the active bins and the other brushes.
                const auto filtered = [&](bool with_e, bool with_c) {
                    Json::Value conditions(Json::arrayValue);
                    conditions.append(condition(active, ">=", edges[first]));
                    // Bins are closed below and open above, but the last one also holds its upper
                    // edge. With step 3, bins 2..3 mean -6 <= a < 0, and bins 2..7 mean -6 <= a <=
                    // 12; with "<" there, cells equal to 12 would be lost.
                    conditions.append(last + 1 < bins ? condition(active, "<", edges[last + 1])
                                                      : condition(active, "<=", edges[bins]));
                    if (with_e) {
                        conditions.append(condition("e", ">=", lo));
                        conditions.append(condition("e", "<=", hi));
                    }
                    if (with_c) {
                        Json::Value texts(Json::arrayValue);
                        for (const std::string& s : picked) texts.append(s);
                        conditions.append(condition("c", "==", texts));
                    }
                    // Every call filters a new proxy, so the conditions of one check never mix
                    // with those of another, and the proxy in the index definition stays
                    // unfiltered.
                    const std::string p = c.ask("create_proxy", ref)["proxy_id"].asString();
                    Json::Value f;
                    f["proxy_id"] = p;
                    f["conditions"] = conditions;
                    c.ask("filter_data_by", f);
                    return p;
                };
                // The view of e shows every brush but e's own.
                const std::string for_e = filtered(false, true);
                Json::Value hist;
                hist["proxy_ids"].append(for_e);
                hist["column_names"].append("e");
                hist["division"]["div_type_id"] = "by_points";
                hist["division"]["div_value"] = numbers(e_edges);
                // ask_whole rather than ask, since a selection without rows is answered with an
                // error that ask would record as a failure.
                const Json::Value made = c.ask_whole("calc_histogram_data_by", hist);
                Json::Value exact(Json::arrayValue);
                if (made.isMember("error_messages")) {
                    // No row passes: the exact path has no histogram, every bin is empty.
                    ASSERT_EQ(made["error_messages"][0][0].asString(),
                              "DM_RPC_DATA_FOR_CALCULATION_IS_EMPTY")
                        << made;
                    for (size_t k = 0; k < e_edges.size(); ++k) exact.append(0);
                } else {
                    // The histogram comes back as a proxy of its own, and its "count" column holds
                    // the numbers to compare.
                    Json::Value read;
                    read["proxy_id"] = made["response_param"]["proxy_ids"][0];
                    read["column_names"].append("count");
                    exact = c.ask("get_data", read)["data"]["count"];
                }
                ASSERT_EQ(exact.size(), e_edges.size());
                for (Json::ArrayIndex k = 0; k < exact.size(); ++k) {
                    // Views are answered in the order of the definition: 0 is e by edges, 1 is c
                    // by keys.
                    EXPECT_EQ(counts["views"][0]["counts"][k].asUInt64(), exact[k].asUInt64())
                        << "e bin " << k;
                }
                // The total passes every brush.
                Json::Value count;
                count["proxy_id"] = filtered(true, true);
                EXPECT_EQ(counts["total"].asUInt64(),
                          c.ask("get_filter_count", count)["number"].asUInt64());

                // The view of c by keys, with e's sums: a plain pass over the cells.
                const std::vector<std::string> keys{"q", "p", "t"};
                std::vector<uint64_t> key_counts(3, 0);
                std::vector<double> sums(3, 0.0), squares(3, 0.0);
                for (size_t r = 0; r < n; ++r) {
                    // A missing int becomes NaN, so the test below drops it together with the NaN
                    // cells of d, and present() drops the missing cells of d.
                    const double v =
                        on_a ? (t.a[r] == kcf::kcf_missing_int ? std::nan("")
                                                               : static_cast<double>(t.a[r]))
                             : t.d[r];
                    if (!present(v) || std::isnan(v)) continue;
                    const bool in_bins = v >= edges[first] &&
                                         (last + 1 < bins ? v < edges[last + 1] : v <= edges[bins]);
                    if (!in_bins) continue;
                    // The brush on e applies here because this view is on c; the picked texts are
                    // left out for the same reason. Rows with a missing e go too, so the sums
                    // never meet a missing cell.
                    if (!present(t.e[r]) || t.e[r] < lo || t.e[r] > hi) continue;
                    for (size_t k = 0; k < keys.size(); ++k) {
                        if (t.texts[static_cast<size_t>(t.c[r])] != keys[k]) continue;
                        ++key_counts[k];
                        sums[k] += t.e[r];
                        squares[k] += t.e[r] * t.e[r];
                    }
                }
                const Json::Value& by_key = counts["views"][1];
                for (size_t k = 0; k < keys.size(); ++k) {
                    const auto i = static_cast<Json::ArrayIndex>(k);
                    EXPECT_EQ(by_key["counts"][i].asUInt64(), key_counts[k]) << keys[k];
                    // The server may add the same numbers in another order, which changes the last
                    // digits. The tolerance grows with the sum, about 5e-6 for a sum of 5000, and
                    // the 1 keeps it above zero when no row matched. Cells of e are never
                    // negative, so neither are the sums.
                    EXPECT_NEAR(by_key["sums"][i].asDouble(), sums[k], 1e-9 * (1 + sums[k]));
                    EXPECT_NEAR(by_key["sums_of_squares"][i].asDouble(), squares[k],
                                1e-9 * (1 + squares[k]));
                }
            }
        }
    }
}

// The bounds of an index: each refused with the bound it passes, and the server goes on.
TEST(DmBrushIndex, DefinitionsBeyondTheBoundsAreRefused) {
    dm_test_server server;
    ASSERT_TRUE(server.start()) << server.stderr_text();
    auto connection = server.connect();
    ASSERT_TRUE(connection->is_connected());
    brush_client c(*connection);
    // Three rows are enough: the bounds depend on the size of the definition, not on the table.
    const std::string path = server.folder().write(
        "t.kcf", make_kcf_file({{"a", 2, {1, 2, 3}, {}, {}}, {"d", 3, {}, {0.5, 1.5, 2.5}, {}}}));
    Json::Value reg;
    reg["resource_url"] = path;
    Json::Value ref;
    ref["ref_id"] = c.ask("register_table", reg)["table_id"];
    const std::string proxy = c.ask("create_proxy", ref)["proxy_id"].asString();
    // n ascending edges 0, 1, .. n-1: n - 1 bins for the active column, but n bins for a view.
    const auto edges = [](size_t n) {
        std::vector<double> e(n);
        for (size_t i = 0; i < n; ++i) e[i] = static_cast<double>(i);
        return numbers(e);
    };
    // With no views or no brushes the member is absent from the request rather than an empty
    // array.
    const auto definition = [&](size_t active_edges, size_t view_edges, size_t views,
                                size_t brushes, bool target) {
        Json::Value d;
        d["proxy_id"] = proxy;
        d["active"]["column_name"] = "a";
        d["active"]["edges"] = edges(active_edges);
        for (size_t v = 0; v < views; ++v) {
            Json::Value view;
            view["column_name"] = "d";
            view["edges"] = edges(view_edges);
            if (target) view["target_column_name"] = "a";
            d["views"].append(view);
        }
        for (size_t b = 0; b < brushes; ++b) {
            Json::Value brush;
            brush["column_name"] = "d";
            // A lower bound alone: this brush is open above.
            brush["lower_bound"] = 0;
            d["brushes"].append(brush);
        }
        return d;
    };
    struct bound_case {
        size_t active_edges, view_edges, views, brushes;
        std::string message;  // empty: accepted
        bool target = false;  // the views sum a target
    };
    // Pairs on either side of each bound. 65537 active edges make 65536 bins, the maximum, and one
    // more edge is refused. Cells are (active bins + 1) x (1 + view bins), so 4097 edges give 4097
    // x 1024 = 4195328; with a target, 1366 x 3070 = 4193620 fits and 1367 x 3070 = 4196690 does
    // not.
    const bound_case cases[] = {
        {65537, 1, 0, 0, ""},
        {65538, 1, 0, 0, "too many bins: active=65537 max=65536"},
        {2, 65536, 1, 0, ""},
        {2, 65537, 1, 0, "too many bins: view=0 bins=65537 max=65536"},
        {4096, 1023, 1, 0, ""},  // (4095 + 1) x (1023 + 1): the whole bound
        {4097, 1023, 1, 0, "too many bins: cells=4195328 max=4194304"},
        // A view with a target counts three times: (1365 + 1) x (1 + 3 x 1023) fits.
        {1366, 1023, 1, 0, "", true},
        {1367, 1023, 1, 0, "too many bins: cells=4196690 max=4194304", true},
        {2, 1, 0, 32, ""},
        {2, 1, 0, 33, "too many brushes: brushes=33 max=32"},
    };
    // All cases use one connection, so every case after a refusal also shows that the server still
    // answers.
    for (const bound_case& k : cases) {
        SCOPED_TRACE(k.active_edges);
        const Json::Value answer =
            c.ask_whole("make_brush_index",
                        definition(k.active_edges, k.view_edges, k.views, k.brushes, k.target));
        if (k.message.empty()) {
            EXPECT_TRUE(answer.isMember("response_param")) << answer;
            continue;
        }
        // Stops here if the definition was accepted, before the error entries are read.
        ASSERT_TRUE(answer.isMember("error_messages")) << answer;
        EXPECT_EQ(answer["error_messages"][0][0].asString(), "DM_RPC_PARAMETER_IS_INVALID");
        // The whole text is compared, so the wording and figures of the server's message cannot
        // change without this table.
        EXPECT_EQ(answer["error_messages"][0][1].asString(), k.message);
    }
}

// Clients that ask for one index at once wait for the one build and get the same counts.
TEST(DmBrushIndex, ConcurrentStepsShareOneBuild) {
    dm_test_server server;
    ASSERT_TRUE(server.start()) << server.stderr_text();
    std::mt19937 rng(7);
    const table_cells t = random_table(rng, 20000);
    const std::string path =
        server.folder().write("c.kcf", make_kcf_file({{"a", 2, t.a, {}, {}},
                                                      {"d", 3, {}, t.d, {}},
                                                      {"e", 3, {}, t.e, {}},
                                                      {"c", 1, t.c, {}, t.texts}}));
    auto first = server.connect();
    ASSERT_TRUE(first->is_connected());
    brush_client setup(*first);
    Json::Value reg;
    reg["resource_url"] = path;
    Json::Value ref;
    ref["ref_id"] = setup.ask("register_table", reg)["table_id"];
    // No make_brush_index is sent in this test: the index is first asked for by the
    // get_brush_counts requests below, so several clients can need it before it exists.
    Json::Value def;
    def["proxy_id"] = setup.ask("create_proxy", ref)["proxy_id"];
    def["active"]["column_name"] = "d";
    def["active"]["edges"] = numbers({-5, -2, 0, 2, 5});
    Json::Value view;
    view["column_name"] = "c";
    for (const std::string& k : t.texts) view["keys"].append(k);
    def["views"].append(view);
    // Bins 1 and 2 of the four cover -2 <= d < 2.
    def["first_bin"] = 1;
    def["last_bin"] = 2;

    constexpr int clients = 4;
    // Sized before the threads start and never resized; each thread writes its own element, so no
    // lock is needed.
    std::vector<Json::Value> answers(clients);
    std::vector<std::thread> threads;
    for (int k = 0; k < clients; ++k) {
        // k is captured by value because the loop changes it while threads run; the rest is
        // captured by reference and outlives them through the join.
        threads.emplace_back([&, k] {
            auto connection = server.connect();
            // A client without a connection leaves its answer null, which then differs from the
            // others' answers.
            if (!connection->is_connected()) return;
            brush_client c(*connection);
            answers[static_cast<size_t>(k)] = c.ask("get_brush_counts", def);
        });
    }
    for (std::thread& th : threads) th.join();
    for (int k = 0; k < clients; ++k) {
        EXPECT_EQ(answers[static_cast<size_t>(k)], answers[0]) << k;
    }
    // Null or empty answers would all be equal to each other; a total above zero rules that out.
    EXPECT_GT(answers[0]["total"].asUInt64(), 0u);
}

}  // namespace
}  // namespace qel::dm::test
