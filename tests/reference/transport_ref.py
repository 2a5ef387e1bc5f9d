"""Slow, literal Python transcription of the transportation simplex.

Test oracle only: every step is written out as plainly as possible (full sweeps
for the potentials, a depth-first search for the pivot cycle, union-find
completion of the initial basis), so that the native solver, which reaches the
same results by faster means, can be compared with it bit for bit.
"""

_TOL = 1e-9


def transport_with_duals(cost, supply, demand, n, m):
    """Return (plan, u, v, is_basic) as flat lists; raise like the native solver."""
    if n == 0 or m == 0:
        raise ValueError("transport: empty marginals")

    s_sum = 0.0
    for i in range(n):
        s_sum += supply[i]
    d_sum = 0.0
    for j in range(m):
        d_sum += demand[j]
    if abs(s_sum - d_sum) > 1e-6:
        raise ValueError(
            "transport: unbalanced marginals (supply=%r, demand=%r)" % (s_sum, d_sum))

    eps = 1e-9
    sup = [0.0] * n
    added = 0.0
    for i in range(n):
        sup[i] = supply[i] + (i + 1) * eps
        added += (i + 1) * eps
    dem = [demand[j] for j in range(m)]
    dem[m - 1] += added

    is_basic, x = _find_initial_basis(sup, dem, n, m)

    max_iter = 50 * (n + m) + 1000
    for _it in range(max_iter):
        u, v = _compute_potentials(cost, is_basic, n, m)
        best_rc = -_TOL
        enter = None
        for i in range(n):
            for j in range(m):
                if is_basic[i * m + j]:
                    continue
                rc = cost[i * m + j] - u[i] - v[j]
                if rc < best_rc:
                    best_rc = rc
                    enter = i * m + j
        if enter is None:
            break
        enter_i = enter // m
        enter_j = enter % m
        loop_cells = _find_loop(is_basic, n, m, enter_i, enter_j)
        if loop_cells is None:
            raise RuntimeError("transport: failed to find pivot loop")
        theta = -1.0
        leave_pos = 0
        for k in range(1, len(loop_cells), 2):
            if theta < 0 or x[loop_cells[k]] < theta:
                theta = x[loop_cells[k]]
                leave_pos = k
        x[loop_cells[0]] += theta
        for k in range(1, len(loop_cells)):
            if k % 2 == 1:
                x[loop_cells[k]] -= theta
            else:
                x[loop_cells[k]] += theta
        is_basic[enter] = 1
        is_basic[loop_cells[leave_pos]] = 0

    u, v = _compute_potentials(cost, is_basic, n, m)
    plan = _solve_tree_flows(is_basic, supply, demand, n, m)
    return plan, u, v, is_basic


def _find_initial_basis(sup, dem, n, m):
    s = list(sup)
    d = list(dem)
    is_basic = [0] * (n * m)
    x = [0.0] * (n * m)
    i = j = 0
    count = 0
    while True:
        f = min(s[i], d[j])
        x[i * m + j] = f
        is_basic[i * m + j] = 1
        count += 1
        s[i] -= f
        d[j] -= f
        if i == n - 1:
            if j == m - 1:
                break
            j += 1
        elif s[i] <= _TOL or j == m - 1:
            i += 1
        else:
            j += 1

    parent = list(range(n + m))
    for i in range(n):
        for j in range(m):
            if is_basic[i * m + j]:
                _uf_union(parent, i, n + j)
    for i in range(n):
        for j in range(m):
            if count >= n + m - 1:
                break
            if not is_basic[i * m + j] and _uf_find(parent, i) != _uf_find(parent, n + j):
                is_basic[i * m + j] = 1
                x[i * m + j] = 0.0
                _uf_union(parent, i, n + j)
                count += 1
    return is_basic, x


def _uf_find(parent, a):
    while parent[a] != a:
        parent[a] = parent[parent[a]]
        a = parent[a]
    return a


def _uf_union(parent, a, b):
    ra = _uf_find(parent, a)
    rb = _uf_find(parent, b)
    if ra != rb:
        parent[ra] = rb


def _compute_potentials(cost, is_basic, n, m):
    u = [0.0] * n
    v = [0.0] * m
    u_known = [0] * n
    v_known = [0] * m
    u_known[0] = 1
    progress = 1
    while progress:
        progress = 0
        for i in range(n):
            for j in range(m):
                if not is_basic[i * m + j]:
                    continue
                if u_known[i] and not v_known[j]:
                    v[j] = cost[i * m + j] - u[i]
                    v_known[j] = 1
                    progress = 1
                elif v_known[j] and not u_known[i]:
                    u[i] = cost[i * m + j] - v[j]
                    u_known[i] = 1
                    progress = 1
    return u, v


def _find_loop(is_basic, n, m, enter_i, enter_j):
    total = n + m
    start = n + enter_j
    target = enter_i
    parent_node = [-1] * total
    parent_cell = [-1] * total
    visited = [0] * total
    stack = [start]
    visited[start] = 1
    found = False
    while stack:
        node = stack.pop()
        if node == target:
            found = True
            break
        if node < n:
            i = node
            for j in range(m):
                if is_basic[i * m + j] and not visited[n + j]:
                    visited[n + j] = 1
                    parent_node[n + j] = i
                    parent_cell[n + j] = i * m + j
                    stack.append(n + j)
        else:
            j = node - n
            for i in range(n):
                if is_basic[i * m + j] and not visited[i]:
                    visited[i] = 1
                    parent_node[i] = n + j
                    parent_cell[i] = i * m + j
                    stack.append(i)
    if not found:
        return None
    loop_cells = [enter_i * m + enter_j]
    cur = target
    while cur != start:
        loop_cells.append(parent_cell[cur])
        cur = parent_node[cur]
    return loop_cells


def _solve_tree_flows(is_basic, supply, demand, n, m):
    plan = [0.0] * (n * m)
    res_sup = list(supply)
    res_dem = list(demand)
    row_deg = [0] * n
    col_deg = [0] * m
    for i in range(n):
        for j in range(m):
            if is_basic[i * m + j]:
                row_deg[i] += 1
                col_deg[j] += 1
    done = [0] * (n * m)
    n_basis = sum(1 for b in is_basic if b)
    assigned = 0
    progress = 1
    while assigned < n_basis and progress:
        progress = 0
        for i in range(n):
            for j in range(m):
                if not is_basic[i * m + j] or done[i * m + j]:
                    continue
                if row_deg[i] == 1:
                    flow = res_sup[i]
                    row_deg[i] = 0
                elif col_deg[j] == 1:
                    flow = res_dem[j]
                    row_deg[i] -= 1
                else:
                    continue
                plan[i * m + j] = flow
                res_sup[i] -= flow
                res_dem[j] -= flow
                col_deg[j] -= 1
                done[i * m + j] = 1
                assigned += 1
                progress = 1
    return plan
