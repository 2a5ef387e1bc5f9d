// The node classes of an object-graph circuit.
//
// Nodes are C++ objects owned by Python (each is a nanobind instance). The queries
// walk them with plain C++ calls: `node_kind` decides the static type (0 sum,
// 1 product, 2 finite input), and node_kind is fixed by the constructor.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/api.hpp"

namespace tavro {

namespace nb = nanobind;

enum NodeKind : int { kSum = 0, kProduct = 1, kInput = 2 };

// Node ids are packed into 32 bits by the pair keys of the queries.
inline constexpr uint64_t kMaxNodeId = 0xFFFFFFFFull;

// A scope is a sorted list of distinct variables; nodes share one list where
// their scopes are equal (a sum over children of one scope, a one-child product).
using Scope = std::shared_ptr<const std::vector<int>>;

class TAVRO_API CircuitNode {
 public:
  CircuitNode(uint64_t id, int kind);
  virtual ~CircuitNode();
  CircuitNode(const CircuitNode &) = delete;
  CircuitNode &operator=(const CircuitNode &) = delete;

  uint64_t id;
  int node_kind;
  Scope scope;
  // Set once collect_nodes has found no two distinct nodes with one id below
  // this node: ids and children never change after construction, so the check
  // holds for good.
  bool ids_checked = false;

  // Recomputes this node's scope from its children (or its variable).
  virtual void _propagate_scope_impl() = 0;
  // Recomputes the scopes of every node below this one, children first.
  void propagate_scope();
  const std::vector<int> &scope_as_list() const { return *scope; }
  void set_scope_from_iterable(std::vector<int> vars);
};

class TAVRO_API InternalNode : public CircuitNode {
 public:
  InternalNode(uint64_t id, int kind, std::vector<nb::object> children);
  ~InternalNode() override;

  size_t num_children() const { return kids_.size(); }
  CircuitNode *child_at(size_t i) const { return kids_[i]; }
  const std::vector<nb::object> &children() const { return child_objs_; }
  void _propagate_scope_impl() override;

 private:
  void release_children();

  std::vector<nb::object> child_objs_;  // keeps the children alive
  std::vector<CircuitNode *> kids_;
};

class TAVRO_API SumNode : public InternalNode {
 public:
  SumNode(uint64_t id, std::vector<nb::object> children, std::vector<double> weights);
  double parameter_at(size_t i) const { return weights_[i]; }
  const std::vector<double> &parameters_list() const { return weights_; }
  void set_parameters_list(std::vector<double> weights);
  // How many times the weights of a sum node have been replaced, counting every
  // node since the start (not their construction): while it stays the same,
  // every sum node holds the weights it held when it was last counted.
  static uint64_t weight_changes();

 private:
  std::vector<double> weights_;
};

// The children of a product cover disjoint variables: the constructor and
// _propagate_scope_impl raise ValueError naming the node and a shared variable.
class TAVRO_API ProductNode : public InternalNode {
 public:
  ProductNode(uint64_t id, std::vector<nb::object> children);
  void _propagate_scope_impl() override;
};

class TAVRO_API RandomState {
 public:
  explicit RandomState(uint64_t seed) : engine(seed) {}
  std::mt19937_64 engine;
};

class TAVRO_API InputNode : public CircuitNode {
 public:
  InputNode(uint64_t id, int var);
  int var;
  virtual double prob_c(long long value) const = 0;
  virtual long long sample_into_c(RandomState &rng) const = 0;
  void _propagate_scope_impl() override;
};

// A leaf with a finite table over the values 0 .. n-1 of its variable.
// The table is kept as given (never normalised).
class TAVRO_API FiniteDiscreteInputNode : public InputNode {
 public:
  FiniteDiscreteInputNode(uint64_t id, int var, std::vector<double> table);
  size_t support_size() const { return table_.size(); }
  size_t cardinality() const { return table_.size(); }
  double pmf_at(size_t k) const { return table_[k]; }
  int scope_var_c() const { return var; }
  const std::vector<double> &table() const { return table_; }
  double prob_c(long long value) const override;
  long long sample_into_c(RandomState &rng) const override;

 private:
  std::vector<double> table_;
};

class TAVRO_API CategoricalInputNode : public FiniteDiscreteInputNode {
 public:
  CategoricalInputNode(uint64_t id, int var, std::vector<double> probs);
};

class TAVRO_API BernoulliInputNode : public FiniteDiscreteInputNode {
 public:
  BernoulliInputNode(uint64_t id, int var, double p);
  double p;
};

class TAVRO_API IndicatorInputNode : public FiniteDiscreteInputNode {
 public:
  IndicatorInputNode(uint64_t id, int var, int value, int cardinality);
  int value;
};

class TAVRO_API LiteralInputNode : public FiniteDiscreteInputNode {
 public:
  LiteralInputNode(uint64_t id, int var, bool positive);
  bool positive;
};

class TAVRO_API DiscreteLogisticInputNode : public FiniteDiscreteInputNode {
 public:
  DiscreteLogisticInputNode(uint64_t id, int var, int cardinality, double loc, double scale);
  double loc, scale;
};

// Observed values by variable; -1 marks an unobserved variable.
class TAVRO_API Evidence {
 public:
  explicit Evidence(std::vector<long long> values) : values(std::move(values)) {}
  std::vector<long long> values;
};

// The `__name__` of the node's Python type (for error messages).
TAVRO_API std::string node_type_name(const CircuitNode *node);

// Every distinct node reachable from `root`, children before parents (child
// order, first visit wins), with node ids checked to be unique (which sets
// root->ids_checked).
TAVRO_API std::vector<CircuitNode *> collect_nodes(CircuitNode *root);

}  // namespace tavro
