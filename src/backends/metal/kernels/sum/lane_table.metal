// ---- WHERE programs over a lane table -------------------------------------------
// Up to 12 lanes, each bound as storage at 2i and validity at 2i + 1. A lane
// read through an index lane (idx_slot) takes its row from that lane's cell;
// a NULL index cell means no row, so the cell is NULL.

#define MAX_LANES 12

struct GLaneMeta {
    uint width;
    uint has_valid;
    uint is_f64;
    uint idx_slot;
};

struct GPred {
    uint lane;
    uint op;
    uint list_off;
    uint n_list;
    long value;
};

struct GAggU {
    uint n;
    uint n_preds;
    uint n_pays;
    uint n_groups;
};

struct LaneSet {
    device const char* data[MAX_LANES];
    device const ulong* valid[MAX_LANES];
    uint width[MAX_LANES];
    uint has_valid[MAX_LANES];
    uint is_f64[MAX_LANES];
    uint idx_slot[MAX_LANES];
};

static inline void lanes_meta(thread LaneSet& ls, device const GLaneMeta* meta) {
    for (uint l = 0; l < MAX_LANES; ++l) {
        ls.width[l] = meta[l].width;
        ls.has_valid[l] = meta[l].has_valid;
        ls.is_f64[l] = meta[l].is_f64;
        ls.idx_slot[l] = meta[l].idx_slot;
    }
}

// The lanes as a kernel takes them, bound at 2i and 2i + 1.
static inline void lanes_bind(thread LaneSet& ls, device const GLaneMeta* meta,
                              device const char* l0, device const ulong* v0, device const char* l1,
                              device const ulong* v1, device const char* l2, device const ulong* v2,
                              device const char* l3, device const ulong* v3, device const char* l4,
                              device const ulong* v4, device const char* l5, device const ulong* v5,
                              device const char* l6, device const ulong* v6, device const char* l7,
                              device const ulong* v7, device const char* l8, device const ulong* v8,
                              device const char* l9, device const ulong* v9, device const char* l10,
                              device const ulong* v10, device const char* l11, device const ulong* v11) {
    ls.data[0] = l0;
    ls.data[1] = l1;
    ls.data[2] = l2;
    ls.data[3] = l3;
    ls.data[4] = l4;
    ls.data[5] = l5;
    ls.data[6] = l6;
    ls.data[7] = l7;
    ls.data[8] = l8;
    ls.data[9] = l9;
    ls.data[10] = l10;
    ls.data[11] = l11;
    ls.valid[0] = v0;
    ls.valid[1] = v1;
    ls.valid[2] = v2;
    ls.valid[3] = v3;
    ls.valid[4] = v4;
    ls.valid[5] = v5;
    ls.valid[6] = v6;
    ls.valid[7] = v7;
    ls.valid[8] = v8;
    ls.valid[9] = v9;
    ls.valid[10] = v10;
    ls.valid[11] = v11;
    lanes_meta(ls, meta);
}

// Lane l's cell at row; false when the cell is NULL.
// INDEXED false is for dispatches that read no lane through an index, which
// then skip the test per row.
template <bool INDEXED = true>
static inline bool lane_cell(thread const LaneSet& ls, uint l, uint row, thread long& out) {
    uint r = row;
    uint s = ls.idx_slot[l];
    if (INDEXED && s != NO_ROW) {
        if (ls.has_valid[s] != 0 && !vbit(ls.valid[s], row)) {
            return false;
        }
        r = uint(ldw(ls.data[s], row, ls.width[s]));
    }
    if (ls.has_valid[l] != 0 && !vbit(ls.valid[l], r)) {
        return false;
    }
    out = ldw(ls.data[l], r, ls.width[l]);
    return true;
}

// The conjunction of the program's terms at row; the first failing term
// rejects it.
template <bool INDEXED = true>
static inline bool gpred_eval(thread const LaneSet& ls, device const GPred* prog, uint n_preds,
                              device const long* in_lists, uint row) {
    for (uint t = 0; t < n_preds; ++t) {
        uint l = prog[t].lane;
        long cell = 0;
        bool valid = lane_cell<INDEXED>(ls, l, row, cell);
        if (!term_holds(prog[t].op, valid, cell, ls.is_f64[l], prog[t].value, in_lists, prog[t].list_off,
                        prog[t].n_list)) {
            return false;
        }
    }
    return true;
}

