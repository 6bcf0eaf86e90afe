// Keeps the support library non-empty before any shared helper exists.
namespace vorn::test { int support_anchor = 0; }
