-- Exact sets keep NULLs and carry predicate lanes; the group-by functions
-- answer like SQL, and joins build new sets.
CREATE TABLE orders AS
SELECT range AS id, range % 50 AS customer,
       CASE WHEN range % 9 = 0 THEN NULL ELSE (range * 37) % 1000 END AS amount,
       range % 7 AS quantity, (range % 100) / 10.0 AS discount,
       CASE range % 3 WHEN 0 THEN 'web' WHEN 1 THEN 'app' ELSE 'store' END AS channel
FROM range(100000);
CREATE TABLE customers AS SELECT range AS customer, range % 5 AS region FROM range(50);

SELECT gpu_upload_rows_exact('orders', customer, amount, [quantity], [discount], [channel]) AS rows FROM orders;
SELECT gpu_upload_rows_exact('customers', customer, region, [], [], []) AS rows FROM customers;

-- GROUP BY customer with a WHERE program, the ten largest sums.
SELECT key AS customer, sum, count, count_star, avg
FROM gpu_groupby_exact_resident_where_topk('orders', 'i0 >= 3; s0 in (''web'', ''app'')', 'sum', 10, 'desc');

-- The same question asked natively, for comparison.
SELECT customer, sum(amount), count(amount), count(*), avg(amount) FROM orders
WHERE quantity >= 3 AND channel IN ('web', 'app') GROUP BY customer ORDER BY sum(amount) DESC LIMIT 10;

-- A join: orders per region, through a materialised join set.
SELECT gpu_join_materialize('orders_by_region', 'orders', 'k', 'customers', 'k', 'b.v, p.v') AS rows;
SELECT key AS region, sum, count_star FROM gpu_groupby_exact_resident('orders_by_region') ORDER BY region;
SELECT gpu_join_count_resident('orders.k', 'customers.k') AS joined_rows;

SELECT name, kind, rows, state FROM gpu_residents() ORDER BY name;
