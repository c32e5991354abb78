"""Retrievers for RAG frameworks, each in its own module that imports its framework on import.

* ``tarnwick.integrations.langchain``: ``TarnwickRetriever``, a LangChain ``BaseRetriever``
  (``pip install tarnwick[langchain]``);
* ``tarnwick.integrations.llama_index``: ``TarnwickRetriever``, a LlamaIndex ``BaseRetriever``
  over nodes (``pip install tarnwick[llama-index]``);
* ``tarnwick.integrations.haystack``: ``TarnwickDocumentStore`` and the component
  ``TarnwickRetriever`` for Haystack (``pip install tarnwick[haystack]``).

Each is built on ``tarnwick.Collection``: the documents, ids and metadata live in it (in memory,
or in a directory that persists them), and searches run on its index.
"""
