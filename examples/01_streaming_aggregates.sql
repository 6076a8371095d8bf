-- gpu_sum, gpu_min and gpu_max are used like DuckDB's own aggregates.
CREATE TABLE sales AS
SELECT range % 4 AS region,
       CASE WHEN range % 10 = 0 THEN NULL ELSE range * 3 END AS units,
       (range % 100) / 8.0 AS price
FROM range(1000000);

SELECT gpu_sum(units) AS total_units, gpu_min(price) AS lowest, gpu_max(price) AS highest FROM sales;

SELECT region, gpu_sum(units) AS units, sum(units) AS duckdb_sum, gpu_max(price) AS top_price
FROM sales GROUP BY region ORDER BY region;

-- Integer sums wrap modulo 2^64; NaN loses in gpu_min and wins in gpu_max.
SELECT gpu_sum(x) AS wrapped FROM (VALUES (9223372036854775807), (1)) t(x);
SELECT gpu_min(x) AS min_ignores_nan, gpu_max(x) AS max_sees_nan FROM (VALUES ('nan'::DOUBLE), (2.0), (1.0)) t(x);
